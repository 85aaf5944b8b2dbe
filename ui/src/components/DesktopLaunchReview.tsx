import { ExternalLink } from "lucide-react";
import { formatHostName, hostRoute } from "../lib/hosts";
import { useHosts } from "../stores/hosts";
import { useT } from "../stores/prefs";
import { otherDialogOpen, useUi } from "../stores/ui";
import { useWorkspace } from "../stores/workspace";
import { Button, Modal } from "./ui";

export function DesktopLaunchReview() {
  const t = useT();
  const pending = useUi((s) => s.pendingLaunches);
  const dropLaunch = useUi((s) => s.dropLaunch);
  const otherDialog = useUi((s) => otherDialogOpen(s, "launchReview"));
  const { hosts, loaded } = useHosts();
  const openHost = useWorkspace((s) => s.openHost);

  const id = pending[0];
  if (!id || !loaded || otherDialog) return null;
  const host = hosts.find((h) => h.id === id && h.protocol === "ssh") ?? null;
  const route = host ? hostRoute(host) : null;

  return (
    <Modal
      kind="launchReview"
      title={t.desktopLaunch.title}
      icon={<ExternalLink size={16} className="text-accent" />}
      onClose={() => dropLaunch(id)}
      width={440}
      footer={
        <>
          <Button variant={host ? "ghost" : "primary"} data-autofocus onClick={() => dropLaunch(id)}>
            {t.desktopLaunch.dismiss}
          </Button>
          {host && (
            <Button
              variant="primary"
              onClick={() => {
                dropLaunch(id);
                openHost(host, "terminal");
              }}
            >
              {t.desktopLaunch.connect}
            </Button>
          )}
        </>
      }
    >
      {host ? (
        <div className="space-y-3">
          <p className="text-fg-2">{t.desktopLaunch.intro}</p>
          <div className="rounded-lg border border-line bg-pane px-4 py-3">
            <div className="flex items-center gap-2 font-medium">
              <span className="h-2.5 w-2.5 rounded-full" style={{ background: host.colorTag }} />
              {host.label}
            </div>
            <div className="mt-1 font-mono text-[12px] text-fg-2">{`${host.username ? `${host.username}@` : ""}${formatHostName(host.host)}:${host.port}`}</div>
            {route && (
              <div className="mt-2 text-[12px] text-fg-3">
                {t.desktopLaunch.jumpRoute}: <span className="font-mono text-fg-2">{route}</span>
              </div>
            )}
          </div>
        </div>
      ) : (
        <p className="text-fg-2">{t.desktopLaunch.noMatch}</p>
      )}
    </Modal>
  );
}
