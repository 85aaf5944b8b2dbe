import { ArrowDownToLine, ArrowUpFromLine, X } from "lucide-react";
import { IconButton } from "../../components/ui";
import { displayPath, formatSize, transferPercent } from "../../lib/files";
import { useT } from "../../stores/prefs";
import type { TransferTask } from "../../stores/transfers";

export function TransferRow({ task, onCancel }: { task: TransferTask; onCancel: () => void }) {
  const t = useT();
  const percent = transferPercent(task.status, task.bytesTransferred, task.totalBytes);
  const cancellable = task.status === "queued" || task.status === "running";
  const tone = task.status === "failed" ? "bg-rose-fg" : task.status === "completed" ? "bg-emerald-fg" : "bg-sky-fg";
  return (
    <div className="border-b border-line-subtle px-3 py-2 text-[12px]" data-testid="transfer-row" data-task={task.id} data-status={task.status}>
      <div className="flex items-center gap-2">
        {task.direction === "upload" ? <ArrowUpFromLine size={13} className="text-fg-3" /> : <ArrowDownToLine size={13} className="text-fg-3" />}
        <span className="min-w-0 flex-1 truncate text-fg" title={displayPath(task.direction === "upload" ? task.remotePath : task.localPath)}>{task.fileName}</span>
        <span className="text-fg-3">{t.transfers.status[task.status]}</span>
        {cancellable && (
          <IconButton label={t.transfers.cancel} onClick={onCancel} data-testid="cancel-transfer">
            <X size={13} />
          </IconButton>
        )}
      </div>
      <div className="mt-1.5 h-1 overflow-hidden rounded bg-elevated">
        <div className={`h-full ${tone}`} style={{ width: `${percent ?? 0}%` }} />
      </div>
      <div className="mt-1 flex gap-3 text-[11px] tabular-nums text-fg-3">
        <span data-testid="transfer-size">
          {formatSize(task.bytesTransferred)}
          {task.totalBytes > 0 ? ` / ${formatSize(task.totalBytes)}` : ""}
        </span>
        {percent !== null && <span data-testid="transfer-percent">{percent}%</span>}
        {task.status === "running" && task.speedBytesPerSec > 0 && <span>{t.transfers.perSecond(formatSize(task.speedBytesPerSec))}</span>}
      </div>
      {task.error && <div role="alert" className="selectable mt-1 text-[11.5px] text-rose-fg">{task.error}</div>}
    </div>
  );
}
