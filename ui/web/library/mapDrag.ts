// Dragging cards onto the places map: the one drop-target slot and the drag starter that the
// grid calls when a card is pressed while the map is shown.
import { isDragMove } from "./placesLogic";

export interface DropTarget {
  /** Whether a window point lies inside the target, edges included. */
  contains(x: number, y: number): boolean;
  hover(on: boolean): void;
  drop(x: number, y: number, paths: string[]): void;
}

let slot: DropTarget | null = null;

/** Registers the map's drop target; the returned function removes it again. */
export function registerDropTarget(t: DropTarget): () => void {
  slot = t;
  return () => {
    if (slot === t) slot = null;
  };
}

function makeGhost(image: string | null, count: number): HTMLElement {
  const g = document.createElement("div");
  g.className = "map-drag-ghost";
  Object.assign(g.style, {
    position: "fixed", left: "0", top: "0", width: "64px", height: "64px", borderRadius: "10px",
    background: "#232327", backgroundSize: "cover", backgroundPosition: "center",
    outline: "2px solid #2997ff", boxShadow: "0 10px 30px rgba(0,0,0,.5)", zIndex: "2147483647",
    pointerEvents: "none",
  } satisfies Partial<CSSStyleDeclaration>);
  if (image) g.style.backgroundImage = `url(${JSON.stringify(image)})`;
  if (count > 1) {
    const b = document.createElement("div");
    b.textContent = String(count);
    Object.assign(b.style, {
      position: "absolute", top: "-8px", right: "-8px", minWidth: "20px", height: "20px", padding: "0 5px",
      borderRadius: "9999px", background: "#2997ff", color: "#fff", fontSize: "11px", fontWeight: "700",
      display: "flex", alignItems: "center", justifyContent: "center", boxSizing: "border-box",
    } satisfies Partial<CSSStyleDeclaration>);
    g.appendChild(b);
  }
  return g;
}

/** Starts watching a card press: only the primary button, with at least one path and while a
 *  drop target is registered; it becomes a drag after 6 px of movement. */
export function startMapDrag(e: { button: number; clientX: number; clientY: number }, paths: string[], image: string | null): void {
  if (e.button !== 0 || paths.length === 0 || !slot) return;
  const x0 = e.clientX, y0 = e.clientY;
  let ghost: HTMLElement | null = null;
  let over = false;
  const place = (x: number, y: number) => {
    if (ghost) ghost.style.transform = `translate(${x - 32}px, ${y - 32}px) rotate(-4deg)`;
  };
  const move = (ev: PointerEvent) => {
    if (!ghost) {
      if (!isDragMove(ev.clientX - x0, ev.clientY - y0)) return;
      ghost = makeGhost(image, paths.length);
      document.body.appendChild(ghost);
      document.body.style.cursor = "grabbing";
      document.body.style.userSelect = "none";
    }
    place(ev.clientX, ev.clientY);
    const inside = !!slot && slot.contains(ev.clientX, ev.clientY);
    if (inside !== over) {
      over = inside;
      slot?.hover(inside);
    }
  };
  const end = (ev: PointerEvent) => {
    window.removeEventListener("pointermove", move);
    window.removeEventListener("pointerup", end);
    window.removeEventListener("pointercancel", end);
    if (!ghost) return;
    ghost.remove();
    document.body.style.cursor = "";
    document.body.style.userSelect = "";
    const target = slot;
    if (over) target?.hover(false);
    if (ev.type === "pointerup" && target && target.contains(ev.clientX, ev.clientY)) target.drop(ev.clientX, ev.clientY, paths);
    // The release's click must not select or open the card under it; the swallowing ends as
    // soon as this event has been handled.
    const swallow = (c: Event) => {
      c.stopPropagation();
      c.preventDefault();
    };
    window.addEventListener("click", swallow, true);
    setTimeout(() => window.removeEventListener("click", swallow, true), 0);
  };
  window.addEventListener("pointermove", move);
  window.addEventListener("pointerup", end);
  window.addEventListener("pointercancel", end);
}
