import type { InputHTMLAttributes, ReactNode, SelectHTMLAttributes, TextareaHTMLAttributes } from "react";
import { forwardRef, useId } from "react";

export const TextField = forwardRef<HTMLInputElement, InputHTMLAttributes<HTMLInputElement>>(function TextField(
  { className, ...rest },
  ref,
) {
  return <input ref={ref} className={`field-control${className ? ` ${className}` : ""}`} {...rest} />;
});

export const TextArea = forwardRef<HTMLTextAreaElement, TextareaHTMLAttributes<HTMLTextAreaElement>>(function TextArea(
  { className, ...rest },
  ref,
) {
  return <textarea ref={ref} className={`field-control${className ? ` ${className}` : ""}`} {...rest} />;
});

export const SelectList = forwardRef<HTMLSelectElement, SelectHTMLAttributes<HTMLSelectElement>>(function SelectList(
  { className, ...rest },
  ref,
) {
  return <select ref={ref} className={`field-control${className ? ` ${className}` : ""}`} {...rest} />;
});

export function FieldLabel({ htmlFor, children }: { htmlFor?: string; children: ReactNode }) {
  return (
    <label className="field-label" htmlFor={htmlFor}>
      {children}
    </label>
  );
}

export interface FormFieldProps {
  label: ReactNode;
  error?: ReactNode;
  hint?: ReactNode;
  inline?: boolean;
  // Renders the control with the ids that link it to its label and its text.
  children: (ids: { id: string; describedBy: string | undefined; invalid: boolean }) => ReactNode;
}

export function FormField({ label, error, hint, inline, children }: FormFieldProps) {
  const id = useId();
  const textId = `${id}-text`;
  const hasText = Boolean(error || hint);
  return (
    <div className={`form-field${inline ? " form-field-inline" : ""}`}>
      <FieldLabel htmlFor={id}>{label}</FieldLabel>
      <div className="form-field-control">
        {children({ id, describedBy: hasText ? textId : undefined, invalid: Boolean(error) })}
        {error ? (
          <div id={textId} className="field-error">
            {error}
          </div>
        ) : hint ? (
          <div id={textId} className="field-hint">
            {hint}
          </div>
        ) : null}
      </div>
    </div>
  );
}

export interface SwitchProps {
  checked: boolean;
  onChange: (value: boolean) => void;
  disabled?: boolean;
  label?: string;
  id?: string;
  describedBy?: string;
}

export function Switch({ checked, onChange, disabled, label, id, describedBy }: SwitchProps) {
  return (
    <button
      id={id}
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      aria-describedby={describedBy}
      disabled={disabled}
      className={`switch${checked ? " switch-on" : ""}`}
      onClick={() => onChange(!checked)}
    >
      <span className="switch-thumb" />
    </button>
  );
}

export function SwitchRow({
  title,
  description,
  checked,
  onChange,
  disabled,
}: {
  title: ReactNode;
  description?: ReactNode;
  checked: boolean;
  onChange: (value: boolean) => void;
  disabled?: boolean;
}) {
  const id = useId();
  return (
    <div className="switch-row">
      <div className="switch-row-text">
        <div id={`${id}-t`} className="switch-row-title">
          {title}
        </div>
        {description ? (
          <div id={`${id}-d`} className="switch-row-description">
            {description}
          </div>
        ) : null}
      </div>
      <Switch checked={checked} onChange={onChange} disabled={disabled} id={id} describedBy={description ? `${id}-d` : undefined} label={typeof title === "string" ? title : undefined} />
    </div>
  );
}

export interface SegmentedOption<T extends string> {
  value: T;
  label: string;
}

export function Segmented<T extends string>({
  options,
  value,
  onChange,
  label,
}: {
  options: SegmentedOption<T>[];
  value: T;
  onChange: (value: T) => void;
  label: string;
}) {
  return (
    <div className="segmented" role="radiogroup" aria-label={label}>
      {options.map((o) => (
        <button
          key={o.value}
          type="button"
          role="radio"
          aria-checked={o.value === value}
          className={`segmented-item${o.value === value ? " segmented-on" : ""}`}
          onClick={() => onChange(o.value)}
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}
