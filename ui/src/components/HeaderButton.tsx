import type { ReactNode } from 'react';

interface Props {
  label: string;
  onClick: () => void;
  children: ReactNode;
  className?: string;
  active?: boolean;
}

/** An icon button of a header with its tooltip shown just below it. */
export function HeaderButton({ label, onClick, children, className, active }: Props) {
  return (
    <span className="tip-anchor">
      <button
        type="button"
        aria-label={label}
        className={`icon-btn${active ? ' is-active' : ''}${className ? ` ${className}` : ''}`}
        onClick={onClick}
      >
        {children}
      </button>
      <span role="tooltip" className="header-tip">
        {label}
      </span>
    </span>
  );
}
