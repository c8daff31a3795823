import { createStore } from 'zustand';
import { storeHook } from './storeTools';

export type UpdateStatus = 'idle' | 'available' | 'downloading' | 'installing' | 'error';

export interface UpdateOffer {
  version: string;
  body?: string;
}

interface UpdateFields {
  flow: UpdateStatus;
  offer: UpdateOffer | null;
  version: string | null;
  error: string | null;
  dismissed: boolean;
}

export const initialUpdateFields = (): UpdateFields => ({
  flow: 'idle',
  offer: null,
  version: null,
  error: null,
  dismissed: false,
});

/** The UpdateController's offer and the state of its flow. */
export const updateStore = createStore<UpdateFields>()(() => initialUpdateFields());

export const useUpdateStore = storeHook(updateStore);
