// Shared form controls drawn in the theme's tokens; a caller's class wins over their own.
import { Check, ChevronDown } from "lucide-react";
import { createPortal } from "react-dom";
import {
  useEffect,
  useId,
  useLayoutEffect,
  useRef,
  useState,
  type ButtonHTMLAttributes,
  type CSSProperties,
  type ReactNode,
  type Ref,
} from "react";

const cx = (...parts: (string | false | null | undefined)[]) => parts.filter(Boolean).join(" ");

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: "default" | "primary" | "ghost" | "outline";
  size?: "sm" | "md" | "icon";
  ref?: Ref<HTMLButtonElement>;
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
  ariaLabel,
}: {
  value: number;
  onChange: (v: number) => void;
  min?: number;
  max?: number;
  step?: number;
  className?: string;
  ariaLabel?: string;
}) {
  return (
    <input
      type="range"
      aria-label={ariaLabel}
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
  label,
}: {
  options: Option<V>[];
  value: V;
  onChange: (v: V) => void;
  className?: string;
  /** The group's name for assistive technology. */
  label?: string;
}) {
  return (
    <div className={cx("seg", className)} role="group" aria-label={label}>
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

/** The box that clips an element: its nearest scrolling or clipping ancestor, else the window. */
function clipRect(el: HTMLElement): { top: number; bottom: number } {
  for (let p = el.parentElement; p; p = p.parentElement) {
    const o = getComputedStyle(p).overflowY;
    if (o !== "visible") {
      const r = p.getBoundingClientRect();
      return { top: r.top, bottom: r.bottom };
    }
  }
  return { top: 0, bottom: window.innerHeight };
}

const TIP_MARGIN = 6;

/** Where a tooltip of the given size goes under (or, without room, over) its anchor, kept
 * inside the window. */
export function tooltipPlace(
  anchor: { left: number; top: number; right: number; bottom: number },
  tip: { width: number; height: number },
  view: { width: number; height: number },
): { left: number; top: number } {
  const centre = (anchor.left + anchor.right) / 2;
  const left = Math.max(TIP_MARGIN, Math.min(centre - tip.width / 2, view.width - tip.width - TIP_MARGIN));
  const below = anchor.bottom + TIP_MARGIN;
  const top = below + tip.height + TIP_MARGIN <= view.height ? below : Math.max(TIP_MARGIN, anchor.top - TIP_MARGIN - tip.height);
  return { left, top };
}

/** A label shown while the pointer rests on (or the keyboard focus is in) its children. It is
 * laid out only while shown, at a fixed place in the window, so that it never widens a
 * scrolling panel nor runs off the window's edge. */
export function HoverTooltip({ label, children, className }: { label: string; children: ReactNode; className?: string }) {
  const wrap = useRef<HTMLSpanElement>(null);
  const tip = useRef<HTMLSpanElement>(null);
  const [shown, setShown] = useState(false);
  const [place, setPlace] = useState<{ left: number; top: number } | null>(null);
  const id = useId();
  useLayoutEffect(() => {
    if (!shown) {
      setPlace(null);
      return;
    }
    const a = wrap.current?.getBoundingClientRect();
    const t = tip.current?.getBoundingClientRect();
    if (a && t) setPlace(tooltipPlace(a, t, { width: window.innerWidth, height: window.innerHeight }));
  }, [shown, label]);
  return (
    <span
      ref={wrap}
      className={cx("tooltip-wrap", className)}
      aria-describedby={shown ? id : undefined}
      onMouseEnter={() => setShown(true)}
      onMouseLeave={() => setShown(false)}
      onFocus={() => setShown(true)}
      onBlur={() => setShown(false)}
    >
      {children}
      {shown
        ? createPortal(
            <span
              ref={tip}
              id={id}
              className="tooltip"
              role="tooltip"
              data-placed={place !== null}
              style={place ? { left: place.left, top: place.top } : undefined}
            >
              {label}
            </span>,
            document.body,
          )
        : null}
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
  ariaLabel,
}: {
  value: V;
  onChange: (v: V) => void;
  options: Option<V>[];
  placeholder?: string;
  align?: "start" | "end";
  className?: string;
  triggerClassName?: string;
  ariaLabel?: string;
}) {
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
  }, [open]);
  const list = useRef<HTMLDivElement>(null);
  const [side, setSide] = useState<"bottom" | "top">("bottom");
  useLayoutEffect(() => {
    if (!open || !ref.current || !list.current) {
      setSide("bottom");
      return;
    }
    // Opens upwards when the panel it sits in has no room below but has it above.
    const trigger = ref.current.getBoundingClientRect();
    const h = list.current.getBoundingClientRect().height + 4;
    const clip = clipRect(ref.current);
    if (trigger.bottom + h > clip.bottom && trigger.top - h >= clip.top) setSide("top");
    else setSide("bottom");
  }, [open]);
  const current = options.find((o) => o.value === value);
  return (
    <div
      ref={ref}
      className={cx("select", className)}
      data-open={open}
      onKeyDown={(e) => {
        // Escape closes the open list only, not the window the menu sits in.
        if (e.key === "Escape" && open) {
          e.stopPropagation();
          setOpen(false);
        }
      }}
    >
      <button
        type="button"
        className={cx("select-trigger transition", triggerClassName)}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-label={ariaLabel && typeof current?.label === "string" ? ariaLabel + ": " + current.label : ariaLabel}
        onClick={() => setOpen(!open)}
      >
        <span className={cx("select-label", !current && "select-placeholder")}>{current ? current.label : placeholder}</span>
        <ChevronDown size={14} className="select-chevron" />
      </button>
      {open ? (
        <div ref={list} className="select-list" role="listbox" data-align={align} data-side={side}>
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

/** Closes an open menu on a mouse press outside `box` and on Escape (which then goes no further:
 *  the window under the menu keeps its own use of the key). */
export function useMenuDismiss(open: boolean, close: () => void, box: { current: HTMLElement | null }) {
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) close();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopPropagation();
      close();
    };
    window.addEventListener("mousedown", onDown);
    window.addEventListener("keydown", onKey, true);
    return () => {
      window.removeEventListener("mousedown", onDown);
      window.removeEventListener("keydown", onKey, true);
    };
  }, [open, close, box]);
}

export interface Choice {
  label: string;
  onChoose: () => void;
  variant?: ButtonProps["variant"];
}

const FOCUSABLE = "button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex='-1'])";

/** A centred question over a dimmed window with a row of answers. It holds the keyboard while it
 *  is open: the last answer has the focus, Tab and Shift+Tab go round the answers, and the focus
 *  goes back to where it was once the dialog closes. Escape picks `onEscape` when there is one. */
export function ChoiceDialog({ title, body, choices, onEscape }: { title: string; body: string; choices: Choice[]; onEscape?: () => void }) {
  const box = useRef<HTMLDivElement>(null);
  const last = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    const active = document.activeElement;
    const opener = active instanceof HTMLElement && active !== document.body ? active : null;
    last.current?.focus();
    // On the document, so that a Tab with the focus outside (lost to a removed control) comes in too.
    const onKey = (e: KeyboardEvent) => {
      const el = box.current;
      if (e.key !== "Tab" || !el) return;
      // Only the topmost modal dialog holds the keyboard.
      const modals = document.querySelectorAll("[aria-modal='true']");
      if (modals[modals.length - 1] !== el) return;
      const items = Array.from(el.querySelectorAll<HTMLElement>(FOCUSABLE));
      if (items.length === 0) return;
      e.preventDefault();
      e.stopPropagation();
      const at = items.indexOf(document.activeElement as HTMLElement);
      const next = at < 0 ? (e.shiftKey ? items.length - 1 : 0) : (at + (e.shiftKey ? items.length - 1 : 1)) % items.length;
      items[next].focus();
    };
    document.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      if (opener?.isConnected) opener.focus();
    };
  }, []);
  return (
    // A press on the dimmed window keeps the focus on the dialog's answer.
    <div className="ed-overlay" onMouseDown={(e) => e.target === e.currentTarget && e.preventDefault()}>
      <div
        ref={box}
        className="ed-dialog ed-choice"
        role="dialog"
        aria-modal="true"
        aria-label={title}
        onKeyDown={(e) => {
          if (e.key === "Escape" && onEscape) {
            e.stopPropagation();
            onEscape();
          }
        }}
      >
        <div className="ed-dialog-head">{title}</div>
        <p className="ed-choice-body">{body}</p>
        <div className="ed-dialog-foot">
          {choices.map((c, i) => (
            <Button key={c.label} ref={i === choices.length - 1 ? last : undefined} variant={c.variant ?? "ghost"} onClick={c.onChoose}>
              {c.label}
            </Button>
          ))}
        </div>
      </div>
    </div>
  );
}
