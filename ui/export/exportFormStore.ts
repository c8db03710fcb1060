// The export dialog's form values and messages. The values are written
// whole to the settings store under "export-form" at every change; the
// store's own save brings them to the file.
import { create } from "zustand";
import { settingsFile } from "../state/settings";
import { defaultExportForm, EXPORT_FORM_KEY, loadStoredForm, normalise, type ExportForm, type ExportGroup } from "./exportForm";

export interface ExportFormState {
  values: ExportForm;
  // Messages of the last failed check, by dotted key.
  errors: Record<string, string>;
  setField<G extends ExportGroup, K extends keyof ExportForm[G]>(group: G, key: K, value: ExportForm[G][K]): void;
  setGroup<G extends ExportGroup>(group: G, value: ExportForm[G]): void;
  setErrors(errors: Record<string, string>): void;
  replace(values: ExportForm): void;
}

// A changed key loses its message; other messages stay.
function dropErrors(errors: Record<string, string>, keys: string[]) {
  if (!keys.some((k) => k in errors)) return errors;
  const out = { ...errors };
  for (const k of keys) delete out[k];
  return out;
}

export const useExportFormStore = create<ExportFormState>()((set) => ({
  values: defaultExportForm(),
  errors: {},
  setField: (group, key, value) =>
    set((s) => {
      if (s.values[group][key] === value) return {};
      return {
        values: normalise({ ...s.values, [group]: { ...s.values[group], [key]: value } }),
        errors: dropErrors(s.errors, [group + "." + String(key)]),
      };
    }),
  setGroup: (group, value) =>
    set((s) => {
      const changed = Object.keys(value).filter((k) => (value as Record<string, unknown>)[k] !== (s.values[group] as Record<string, unknown>)[k]);
      return {
        values: normalise({ ...s.values, [group]: value }),
        errors: dropErrors(
          s.errors,
          changed.map((k) => group + "." + k),
        ),
      };
    }),
  setErrors: (errors) => set({ errors }),
  replace: (values) => set({ values: normalise(values), errors: {} }),
}));

let writing = false;
// Every change of the values, the load included, is set in the store file.
export function startFormUpkeep(): () => void {
  if (writing) return () => undefined;
  writing = true;
  const write = (values: ExportForm) => {
    settingsFile.then((file) => file.set(EXPORT_FORM_KEY, values)).catch((e) => console.error("Error saving the export form", e));
  };
  const stop = useExportFormStore.subscribe((s, prev) => {
    if (s.values !== prev.values) write(s.values);
  });
  return () => {
    writing = false;
    stop();
  };
}

// Reads the stored form once; a failed read keeps the defaults.
export async function loadExportForm(): Promise<void> {
  try {
    const file = await settingsFile;
    const stored = await file.get<unknown>(EXPORT_FORM_KEY);
    useExportFormStore.getState().replace(loadStoredForm(stored));
  } catch (e) {
    console.error("Error reading the export form", e);
  }
}
