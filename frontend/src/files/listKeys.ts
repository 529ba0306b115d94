// What a key does in the folder list: move the selection (the index before clamping to the
// list), open the selected entry, go up a folder, or nothing but keep the key from the page
// ("stay"). null: not the list's key, left to the browser.
export type ListKeyAction = { select: number } | "open" | "up" | "stay" | null;

// A page of the list for Page Up and Page Down.
export const LIST_PAGE = 10;

export function listKeyAction(key: string, index: number, count: number): ListKeyAction {
  switch (key) {
    case "ArrowDown":
      return { select: index < 0 ? 0 : index + 1 };
    case "ArrowUp":
      return { select: index < 0 ? 0 : index - 1 };
    case "PageDown":
      return { select: index < 0 ? 0 : index + LIST_PAGE };
    case "PageUp":
      return { select: index < 0 ? 0 : index - LIST_PAGE };
    case "Home":
      return { select: 0 };
    case "End":
      return { select: count - 1 };
    case "Enter":
      return "open";
    case "Backspace":
      return "up";
    case " ":
      return "stay";
    default:
      return null;
  }
}
