// The people panel of the sidebar (filled in below).
export function PeoplePanel() {
  return null;
}
