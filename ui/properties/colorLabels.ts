// The five colour labels the page offers, in this order; "none" is no label.
export const colorLabels = ["red", "yellow", "green", "blue", "white"] as const;
