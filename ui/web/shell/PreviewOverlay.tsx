// Shows the store's preview record large (filled in below).
export function PreviewOverlay() {
  return null;
}
