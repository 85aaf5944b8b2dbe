import { X } from "lucide-react";
import { IconButton } from "../../components/ui";
import { useT } from "../../stores/prefs";
import { isFinal, useTransfers } from "../../stores/transfers";
import { TransferRow } from "./TransferRow";

export function TransferPanel({ tabId, onClose }: { tabId: string; onClose: () => void }) {
  const t = useT();
  const tasks = useTransfers((s) => s.tasks);
  const cancel = useTransfers((s) => s.cancel);
  const clearFinished = useTransfers((s) => s.clearFinished);
  const mine = tasks.filter((x) => x.tabId === tabId);
  const active = mine.filter((x) => !isFinal(x.status)).length;
  return (
    <div className="mx-1 mb-1 flex max-h-[40%] min-h-[96px] shrink-0 flex-col rounded-lg border border-line bg-pane" data-testid="transfer-panel">
      <div className="flex items-center gap-2 border-b border-line-subtle px-3 py-2 text-[12px]">
        <span className="font-semibold text-fg">{t.transfers.title}</span>
        <span className="text-fg-3" data-testid="transfers-active">{t.transfers.active(active)}</span>
        <span className="text-fg-3">{t.transfers.total(mine.length)}</span>
        <div className="flex-1" />
        <button type="button" className="text-fg-3 hover:text-fg-2" onClick={() => clearFinished(tabId)} data-testid="clear-finished">
          {t.transfers.clearFinished}
        </button>
        <IconButton label={t.transfers.close} onClick={onClose}>
          <X size={14} />
        </IconButton>
      </div>
      <div className="min-h-0 flex-1 overflow-auto">
        {mine.length === 0 && <div className="p-4 text-center text-[12px] text-fg-3">{t.transfers.none}</div>}
        {mine.map((task) => (
          <TransferRow key={task.id} task={task} onCancel={() => cancel(task.id)} />
        ))}
      </div>
    </div>
  );
}
