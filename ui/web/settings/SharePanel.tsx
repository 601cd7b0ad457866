// The LAN sharing panel of the settings window (filled in below).
export function SharePanel() {
  return null;
}
