import type { HTMLAttributes, ReactNode } from "react";
import { forwardRef } from "react";

export function Card({ className, ...rest }: HTMLAttributes<HTMLDivElement>) {
  return <div className={`card${className ? ` ${className}` : ""}`} {...rest} />;
}

export function SectionHeading({ children, actions }: { children: ReactNode; actions?: ReactNode }) {
  return (
    <div className="section-heading">
      <h2>{children}</h2>
      {actions ? <div className="section-actions">{actions}</div> : null}
    </div>
  );
}

export interface PageHeaderProps {
  title: string;
  description?: ReactNode;
  actions?: ReactNode;
}

export const PageHeader = forwardRef<HTMLHeadingElement, PageHeaderProps>(function PageHeader(
  { title, description, actions },
  ref,
) {
  return (
    <header className="page-header">
      <div>
        <h1 ref={ref} tabIndex={-1} data-page-title>
          {title}
        </h1>
        {description ? <p className="page-description">{description}</p> : null}
      </div>
      {actions ? <div className="page-actions">{actions}</div> : null}
    </header>
  );
});
