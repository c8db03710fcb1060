// The deletion confirmations ("Delete selected images", "Delete rejected
// images"). Placeholders here: the menu and the keys open them through
// these two functions.
export function confirmDeleteSelected(): void {
  console.log("Delete selected images");
}

export function confirmDeleteRejected(): void {
  console.log("Delete rejected images");
}
