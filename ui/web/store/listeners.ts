/** The listeners of a store's state: `notify` calls each one, `subscribe` adds one and answers
 *  the call that removes it again. */
export function listenerSet() {
  const listeners = new Set<() => void>();
  return {
    notify: () => listeners.forEach((l) => l()),
    subscribe: (fn: () => void) => {
      listeners.add(fn);
      return () => void listeners.delete(fn);
    },
  };
}
