// Providers around the shell: theme, notifications, query cache, context menus.
import { Button, MantineProvider, createTheme } from "@mantine/core";
import { Notifications } from "@mantine/notifications";
import { QueryClientProvider } from "@tanstack/react-query";
import { ContextMenuProvider } from "mantine-contextmenu";
import { queryClient } from "../state/client";
import { AppShell } from "./AppShell";

const theme = createTheme({
  components: {
    Button: Button.extend({
      vars: (theme, props) =>
        props.variant === "danger"
          ? { root: { "--button-bg": theme.colors.red[9], "--button-color": theme.colors.red[0], "--button-hover": theme.colors.red[8] } }
          : { root: {} },
    }),
  },
});

export function Root() {
  return (
    <MantineProvider theme={theme} defaultColorScheme="dark" forceColorScheme="dark">
      <Notifications position="bottom-right" w={440} limit={5} autoClose={4000} />
      <QueryClientProvider client={queryClient}>
        <ContextMenuProvider>
          <AppShell />
        </ContextMenuProvider>
      </QueryClientProvider>
    </MantineProvider>
  );
}
