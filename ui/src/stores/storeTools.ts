// How the page's stores are made and read. A store is one observable state object (zustand):
// code outside views calls `getState`, `setState` and `subscribe` on the store itself; a view
// selects what it shows through the store's hook (or `useFields`) and redraws when that changes.
// Plain setters and togglers are written once here for every store.
import { useStore, type StoreApi } from 'zustand';
import { useShallow } from 'zustand/react/shallow';

/** The hook through which views read a store: redraws when the selected value changes. */
export function storeHook<S>(store: StoreApi<S>): <T>(selector: (state: S) => T) => T {
  return (selector) => useStore(store, selector);
}

function pick<S, K extends keyof S>(state: S, keys: readonly K[]): Pick<S, K> {
  const picked = {} as Pick<S, K>;
  for (const key of keys) picked[key] = state[key];
  return picked;
}

/** Some fields (or actions) of a store for a view, which redraws when any of them changes. */
export function useFields<S, K extends keyof S>(store: StoreApi<S>, ...keys: K[]): Pick<S, K> {
  return useStore(store, useShallow((state: S) => pick(state, keys)));
}

type SetState<S> = (update: Partial<S> | ((state: S) => Partial<S>)) => void;

type BooleanField<S> = { [K in keyof S]: S[K] extends boolean ? K : never }[keyof S];

/** Action names mapped to the field that each one sets. */
export type SetterNames<S> = Readonly<Record<string, keyof S>>;

/** Action names mapped to the boolean field that each one flips. */
export type TogglerNames<S> = Readonly<Record<string, BooleanField<S>>>;

/** `{ setCompany: 'company' }` gives an action `setCompany(value)` that sets `company`. */
export type Setters<S, M extends SetterNames<S>> = { -readonly [A in keyof M]: (value: S[M[A]]) => void };

/** `{ toggleChat: 'showChat' }` gives an action `toggleChat()` that flips `showChat`. */
export type Togglers<M> = { -readonly [A in keyof M]: () => void };

export function setters<S, M extends SetterNames<S>>(set: SetState<S>, names: M): Setters<S, M> {
  const actions: Record<string, (value: unknown) => void> = {};
  for (const [action, field] of Object.entries(names)) {
    actions[action] = (value) => set({ [field]: value } as Partial<S>);
  }
  return actions as Setters<S, M>;
}

export function togglers<S, M extends TogglerNames<S>>(set: SetState<S>, names: M): Togglers<M> {
  const actions: Record<string, () => void> = {};
  for (const [action, field] of Object.entries(names)) {
    actions[action] = () => set((state) => ({ [field]: !state[field] }) as Partial<S>);
  }
  return actions as Togglers<M>;
}
