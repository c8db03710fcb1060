// The saved presets, one cached list shared by the chooser and the editor.
import { useQuery } from "@tanstack/react-query";
import { get_metadata_presets, keys, queryClient } from "../state/client";

export const usePresets = () => useQuery({ queryKey: keys.presets(), queryFn: get_metadata_presets });
export const refetchPresets = () => queryClient.invalidateQueries({ queryKey: keys.presets() });
