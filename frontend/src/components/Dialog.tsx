import type { ReactNode } from "react";
import { useEffect, useId, useLayoutEffect, useRef } from "react";
import { createPortal } from "react-dom";
import { IconButton } from "./Button";
import { Icon } from "./Icon";

export interface DialogProps {
  open: boolean;
  title: ReactNode;
  description?: ReactNode;
  children?: ReactNode;
  footer?: ReactNode;
  width?: number;
  layer?: "normal" | "top";
  // Whether the user may close it (close button, Escape, click outside).
  closable?: boolean;
  showClose?: boolean;
  closeOnOutside?: boolean;
  onClose?: () => void;
  onEscape?: () => void;
  // CSS selector of the control that takes focus on opening; the dialog itself otherwise.
  initialFocus?: string;
  className?: string;
  role?: "dialog" | "alertdialog";
}

export function Dialog(props: DialogProps) {
  if (!props.open) return null;
  return createPortal(<DialogWindow {...props} />, document.body);
}

function DialogWindow({
  title,
  description,
  children,
  footer,
  width = 440,
  layer = "normal",
  closable = true,
  showClose = false,
  closeOnOutside = true,
  onClose,
  onEscape,
  initialFocus,
  className,
  role = "dialog",
}: DialogProps) {
  const id = useId();
  const box = useRef<HTMLDivElement>(null);
  const handlers = useRef({ onClose, onEscape, closable });
  handlers.current = { onClose, onEscape, closable };

  // Focus moves in as the dialog is put on the page, before the browser handles any further key:
  // a key typed the moment the dialog shows belongs to it.
  useLayoutEffect(() => {
    const previous = document.activeElement as HTMLElement | null;
    const node = box.current;
    const target = (initialFocus && node?.querySelector<HTMLElement>(initialFocus)) || node;
    target?.focus();
    return () => {
      const now = document.activeElement;
      const nothingElse = !now || now === document.body || node?.contains(now) || !now.isConnected;
      if (previous && previous.isConnected && nothingElse) previous.focus();
    };
    // Once, as the dialog opens: a later initialFocus must not pull the focus back from where the
    // user moved it.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      if (!box.current) return;
      // Only the topmost dialog reacts.
      const all = document.querySelectorAll(".dialog-backdrop");
      if (all[all.length - 1] !== box.current.parentElement) return;
      e.stopPropagation();
      const h = handlers.current;
      if (h.onEscape) h.onEscape();
      else if (h.closable) h.onClose?.();
    };
    document.addEventListener("keydown", onKey, true);
    return () => document.removeEventListener("keydown", onKey, true);
  }, []);

  return (
    <div
      className={`dialog-backdrop dialog-layer-${layer}`}
      onMouseDown={(e) => {
        if (e.target === e.currentTarget && closeOnOutside && closable) onClose?.();
      }}
    >
      <div
        ref={box}
        className={`dialog${className ? ` ${className}` : ""}`}
        role={role}
        aria-modal="true"
        aria-labelledby={`${id}-title`}
        aria-describedby={description ? `${id}-desc` : undefined}
        tabIndex={-1}
        style={{ width }}
      >
        <div className="dialog-head">
          <h2 id={`${id}-title`} className="dialog-title">
            {title}
          </h2>
          {showClose && closable ? (
            <IconButton label="Kapat" size="sm" onClick={() => onClose?.()}>
              <Icon name="close" />
            </IconButton>
          ) : null}
        </div>
        {description ? (
          <div id={`${id}-desc`} className="dialog-description">
            {description}
          </div>
        ) : null}
        {children ? <div className="dialog-body">{children}</div> : null}
        {footer ? <div className="dialog-footer">{footer}</div> : null}
      </div>
    </div>
  );
}
