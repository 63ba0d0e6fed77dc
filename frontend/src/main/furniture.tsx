// The pieces every page is built from: header, groups, labelled fields, switches, dialogs and the toaster.
import type { ComponentChildren, JSX } from "preact";
import { useEffect, useId, useRef, useState } from "preact/hooks";
import { Icon } from "./icons";
import { onToasts, TOASTS_VISIBLE, type Toast } from "./toast";

export function PageHeader(props: { icon: string; title: string; description?: string; actions?: ComponentChildren }) {
  return (
    <header class="page-header">
      <div class="page-header-main">
        <span class="page-header-icon">
          <Icon name={props.icon} size={20} />
        </span>
        <div>
          <h1>{props.title}</h1>
          {props.description ? <p class="muted">{props.description}</p> : null}
        </div>
      </div>
      {props.actions ? <div class="page-header-actions">{props.actions}</div> : null}
    </header>
  );
}

export function SettingsGroup({ title, children }: { title: string; children: ComponentChildren }) {
  const id = useId();
  return (
    <section class="settings-group" aria-labelledby={id}>
      <h2 id={id}>{title}</h2>
      <div class="settings-rows">{children}</div>
    </section>
  );
}

export function SettingsField(props: {
  label: string;
  description?: string;
  error?: string;
  action?: boolean;
  align?: "start" | "center";
  children: (controlId: string) => ComponentChildren;
}) {
  const id = useId();
  const labelId = `${id}-label`;
  const descId = `${id}-desc`;
  const note = props.error ? (
    <p class="field-error" role="alert" id={descId}>
      {props.error}
    </p>
  ) : props.description ? (
    <p class="field-hint" id={descId}>
      {props.description}
    </p>
  ) : null;
  if (props.action) {
    return (
      <div class="settings-row action-row">
        <div class="row-text" role="group" aria-labelledby={labelId} aria-describedby={note ? descId : undefined}>
          <span class="row-label" id={labelId}>
            {props.label}
          </span>
          {note}
        </div>
        <div class="row-control">{props.children(id)}</div>
      </div>
    );
  }
  return (
    <div class={`settings-row field-row align-${props.align ?? "start"}`}>
      <label class="row-label" id={labelId} for={id}>
        {props.label}
      </label>
      <div class="row-control wide">
        {props.children(id)}
        {note}
      </div>
    </div>
  );
}

export function Switch(props: { checked: boolean; onChange: (v: boolean) => void; labelledBy?: string; describedBy?: string }) {
  return (
    <button
      type="button"
      role="switch"
      class="switch"
      aria-checked={props.checked}
      aria-labelledby={props.labelledBy}
      aria-describedby={props.describedBy}
      onClick={() => props.onChange(!props.checked)}
    >
      <span class="switch-thumb" />
    </button>
  );
}

export function SettingsSwitchRow(props: {
  label: string;
  checked: boolean;
  onChange: (v: boolean) => void;
  description?: string;
}) {
  const id = useId();
  return (
    <div class="settings-row action-row">
      <div class="row-text">
        <span class="row-label" id={`${id}-l`}>
          {props.label}
        </span>
        {props.description ? (
          <p class="field-hint" id={`${id}-d`}>
            {props.description}
          </p>
        ) : null}
      </div>
      <div class="row-control">
        <Switch
          checked={props.checked}
          onChange={props.onChange}
          labelledBy={`${id}-l`}
          describedBy={props.description ? `${id}-d` : undefined}
        />
      </div>
    </div>
  );
}

type ButtonProps = JSX.HTMLAttributes<HTMLButtonElement> & {
  variant?: "primary" | "outline" | "destructive" | "quiet";
  disabled?: boolean;
};

export function Button({ variant = "outline", class: cls, ...rest }: ButtonProps) {
  return <button type="button" class={`btn btn-${variant} ${cls ?? ""}`} {...rest} />;
}

// A modal dialog. Escape closes it even when the window's own Escape handler has already claimed the key.
export function Dialog(props: {
  open: boolean;
  title: string;
  description: string;
  onClose: () => void;
  children: ComponentChildren;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const id = useId();
  const onClose = useRef(props.onClose);
  onClose.current = props.onClose;
  useEffect(() => {
    if (!props.open) return;
    const previous = document.activeElement as HTMLElement | null;
    ref.current?.querySelector<HTMLElement>("button:not([disabled])")?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose.current();
    };
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("keydown", onKey);
      previous?.focus?.();
    };
  }, [props.open]);
  if (!props.open) return null;
  return (
    <div class="dialog-backdrop" onClick={(e) => e.target === e.currentTarget && props.onClose()}>
      <div
        class="dialog"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby={`${id}-t`}
        aria-describedby={`${id}-d`}
        ref={ref}
      >
        <h2 id={`${id}-t`}>{props.title}</h2>
        <p id={`${id}-d`} class="muted">
          {props.description}
        </p>
        <div class="dialog-actions">{props.children}</div>
      </div>
    </div>
  );
}

const toastIcons: Record<string, string> = {
  success: "success",
  info: "info",
  warning: "warning",
  error: "error",
  loading: "loading",
};

export function AppToaster({ theme }: { theme: string }) {
  const [list, setList] = useState<Toast[]>([]);
  useEffect(() => onToasts(setList), []);
  const shown = list.slice(-TOASTS_VISIBLE);
  return (
    <section class="toaster" data-theme={theme} aria-live="polite">
      {shown.map((t) => (
        <div key={t.id} class={`toast toast-${t.kind}`} role={t.kind === "error" ? "alert" : "status"}>
          {toastIcons[t.kind] ? <Icon name={toastIcons[t.kind]!} class="toast-icon" /> : null}
          <span>{t.text}</span>
        </div>
      ))}
    </section>
  );
}
