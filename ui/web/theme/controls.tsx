// Shared form controls drawn in the theme's tokens; a caller's class wins over their own.
import { Check, ChevronDown } from "lucide-react";
import {
  useEffect,
  useRef,
  useState,
  type ButtonHTMLAttributes,
  type CSSProperties,
  type ReactNode,
} from "react";

const cx = (...parts: (string | false | null | undefined)[]) => parts.filter(Boolean).join(" ");

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: "default" | "primary" | "ghost" | "outline";
  size?: "sm" | "md" | "icon";
}

export function Button({ variant = "default", size = "md", className, type, ...rest }: ButtonProps) {
  return <button type={type ?? "button"} className={cx("btn transition", `btn-${size}`, `btn-${variant}`, className)} {...rest} />;
}

export function Slider({
  value,
  onChange,
  min = 0,
  max = 100,
  step,
  className,
}: {
  value: number;
  onChange: (v: number) => void;
  min?: number;
  max?: number;
  step?: number;
  className?: string;
}) {
  return (
    <input
      type="range"
      className={cx("ml-slider", className)}
      value={value}
      min={min}
      max={max}
      step={step}
      onChange={(e) => onChange(Number(e.target.value))}
    />
  );
}

export interface Option<V> {
  value: V;
  label: ReactNode;
}

export function SegmentedControl<V>({
  options,
  value,
  onChange,
  className,
}: {
  options: Option<V>[];
  value: V;
  onChange: (v: V) => void;
  className?: string;
}) {
  return (
    <div className={cx("seg", className)} role="group">
      {options.map((o, i) => (
        <button
          key={i}
          type="button"
          className="seg-opt transition"
          aria-pressed={o.value === value}
          onClick={() => onChange(o.value)}
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}

export function HoverTooltip({ label, children, className }: { label: string; children: ReactNode; className?: string }) {
  return (
    <span className={cx("tooltip-wrap", className)}>
      {children}
      <span className="tooltip" role="tooltip">
        {label}
      </span>
    </span>
  );
}

export function Checkbox({
  checked,
  onChange,
  disabled,
  children,
  boxClassName,
  className,
}: {
  checked: boolean;
  onChange: (v: boolean) => void;
  disabled?: boolean;
  children?: ReactNode;
  boxClassName?: string;
  className?: string;
}) {
  return (
    <button
      type="button"
      role="checkbox"
      aria-checked={checked}
      disabled={disabled}
      className={cx("checkbox", className)}
      onClick={() => onChange(!checked)}
    >
      <span className={cx("checkbox-box transition", boxClassName)}>
        {checked ? <Check size={12} strokeWidth={3} /> : null}
      </span>
      {children}
    </button>
  );
}

export function SelectMenu<V>({
  value,
  onChange,
  options,
  placeholder,
  align = "start",
  className,
  triggerClassName,
}: {
  value: V;
  onChange: (v: V) => void;
  options: Option<V>[];
  placeholder?: string;
  align?: "start" | "end";
  className?: string;
  triggerClassName?: string;
}) {
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") setOpen(false);
    };
    document.addEventListener("mousedown", onDown);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onDown);
      document.removeEventListener("keydown", onKey);
    };
  }, [open]);
  const current = options.find((o) => o.value === value);
  return (
    <div ref={ref} className={cx("select", className)} data-open={open}>
      <button type="button" className={cx("select-trigger transition", triggerClassName)} onClick={() => setOpen(!open)}>
        <span className={cx("select-label", !current && "select-placeholder")}>{current ? current.label : placeholder}</span>
        <ChevronDown size={14} className="select-chevron" />
      </button>
      {open ? (
        <div className="select-list" role="listbox" data-align={align}>
          {options.map((o, i) => (
            <button
              key={i}
              type="button"
              role="option"
              aria-selected={o.value === value}
              className="select-option"
              onClick={() => {
                onChange(o.value);
                setOpen(false);
              }}
            >
              <span>{o.label}</span>
              {o.value === value ? <Check size={13} /> : null}
            </button>
          ))}
        </div>
      ) : null}
    </div>
  );
}

export function Skeleton({ className, style }: { className?: string; style?: CSSProperties }) {
  return <div className={cx("skeleton", className)} style={style} />;
}
