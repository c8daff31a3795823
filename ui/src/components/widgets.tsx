// Small shared widgets of the setup and live views.
import { useId, useLayoutEffect, useRef, useState, type ReactNode } from 'react';

/** Left edge of a tip centred on `anchorCenter`, kept `margin` pixels inside the window. */
export function placeTip(anchorCenter: number, tipWidth: number, windowWidth: number, margin = 8): number {
  const centred = anchorCenter - tipWidth / 2;
  const max = windowWidth - margin - tipWidth;
  return Math.max(margin, Math.min(centred, max));
}

/** A circled "i" whose hover shows help text in a dark box above it. */
export function InfoTip({ text }: { text: string }) {
  const anchor = useRef<HTMLSpanElement>(null);
  const tip = useRef<HTMLSpanElement>(null);
  const [open, setOpen] = useState(false);
  const [pos, setPos] = useState<{ left: number; top: number } | null>(null);

  useLayoutEffect(() => {
    if (!open || !anchor.current || !tip.current) return;
    const a = anchor.current.getBoundingClientRect();
    const t = tip.current.getBoundingClientRect();
    setPos({ left: placeTip(a.left + a.width / 2, t.width, window.innerWidth), top: a.top - t.height - 6 });
  }, [open]);

  return (
    <span
      ref={anchor}
      className="infotip"
      aria-label={text}
      onMouseEnter={() => setOpen(true)}
      onMouseLeave={() => {
        setOpen(false);
        setPos(null);
      }}
    >
      i
      {open && (
        <span
          ref={tip}
          role="tooltip"
          className="infotip-box"
          style={pos ? { left: pos.left, top: pos.top, visibility: 'visible' } : { visibility: 'hidden' }}
        >
          {text}
        </span>
      )}
    </span>
  );
}

interface FieldProps {
  label: ReactNode;
  value: string;
  onChange: (value: string) => void;
  placeholder?: string;
  required?: boolean;
  info?: string;
  disabled?: boolean;
}

function FieldLabel({ id, label, required, info }: { id: string; label: ReactNode; required?: boolean; info?: string }) {
  return (
    <label htmlFor={id} className="w-label">
      {label}
      {required && <span className="w-required">*</span>}
      {info && <InfoTip text={info} />}
    </label>
  );
}

export function TextField({ label, value, onChange, placeholder, required, info, disabled }: FieldProps) {
  const id = useId();
  return (
    <div className="w-field">
      <FieldLabel id={id} label={label} required={required} info={info} />
      <input id={id} className="w-input" value={value} placeholder={placeholder} disabled={disabled} onChange={(e) => onChange(e.target.value)} />
    </div>
  );
}

export function TextArea({ label, value, onChange, placeholder, required, info, disabled, rows = 3 }: FieldProps & { rows?: number }) {
  const id = useId();
  return (
    <div className="w-field">
      <FieldLabel id={id} label={label} required={required} info={info} />
      <textarea id={id} className="w-input w-textarea" rows={rows} value={value} placeholder={placeholder} disabled={disabled} onChange={(e) => onChange(e.target.value)} />
    </div>
  );
}

export function Switch({
  label,
  checked,
  onChange,
  badge,
}: {
  label: string;
  checked: boolean;
  onChange: (checked: boolean) => void;
  badge?: { text: string; color: 'green' | 'yellow' | 'blue' };
}) {
  return (
    <label className="w-switch-row">
      <span className="w-switch-label">
        {label}
        {badge && <span className={`w-badge w-badge-${badge.color}`}>{badge.text}</span>}
      </span>
      <button type="button" role="switch" aria-checked={checked} aria-label={label} className="w-switch" onClick={() => onChange(!checked)}>
        <span className="w-switch-knob" />
      </button>
    </label>
  );
}
