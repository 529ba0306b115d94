// Slot for the update banner and its dialogs; filled by the update screens.
export function UpdateBanner() {
  return null;
}
