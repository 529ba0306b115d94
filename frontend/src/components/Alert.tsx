import type { ReactNode } from "react";
import { IconButton } from "./Button";
import { Icon } from "./Icon";

export type AlertTone = "info" | "ok" | "warn" | "err";

export interface AlertProps {
  tone?: AlertTone;
  title?: ReactNode;
  children?: ReactNode;
  actions?: ReactNode;
  onClose?: () => void;
  className?: string;
}

export function Alert({ tone = "info", title, children, actions, onClose, className }: AlertProps) {
  const urgent = tone === "err" || tone === "warn";
  return (
    <div className={`alert alert-${tone}${className ? ` ${className}` : ""}`} role={urgent ? "alert" : "status"}>
      <Icon name={tone === "ok" ? "check" : tone === "info" ? "info" : "alert"} className="alert-icon" />
      <div className="alert-body">
        {title ? <strong className="alert-title">{title}</strong> : null}
        {children ? <div className="alert-text">{children}</div> : null}
        {actions ? <div className="alert-actions">{actions}</div> : null}
      </div>
      {onClose ? (
        <IconButton label="Kapat" size="sm" onClick={onClose}>
          <Icon name="close" />
        </IconButton>
      ) : null}
    </div>
  );
}
