// The word-replacement page: the master switch, the system group and the user's groups of rules.
import { useId, useRef, useState } from "preact/hooks";
import type { Settings } from "../shared/command";
import { newUuid } from "../shared/framework";
import { moveItem, useSortable } from "../shared/sortable";
import { fill, type UiTextCatalogue } from "../shared/texts";
import { Button, Dialog, PageHeader, Switch } from "./furniture";
import { Icon } from "./icons";
import {
  canAddAlternative,
  canAddRule,
  canCopySystem,
  canCreateGroup,
  groupDisplayName,
  isCustom,
  MAX_GROUP_NAME_LENGTH,
  MAX_TERM_LENGTH,
  replacementsOf,
  russianFormalRules,
  RUSSIAN_FORMAL_COUNT,
  withGroup,
  withNewGroup,
  withSystemCopy,
  type Group,
  type Rule,
  type TextReplacements,
} from "./replacementLogic";
import "./settingsPages.css";

type Copy = UiTextCatalogue;

// One random key per position, extended or cut as the list grows or shrinks; moves carry their key along.
function usePositionKeys(length: number) {
  const keys = useRef<string[]>([]);
  while (keys.current.length < length) keys.current.push(newUuid());
  if (keys.current.length > length) keys.current.length = length;
  return keys;
}

const termProps = { maxLength: MAX_TERM_LENGTH, autoComplete: "off", spellcheck: false, class: "input" } as const;

function ReplacementRuleRow(props: {
  rule: Rule;
  index: number;
  copy: Copy;
  onChange: (rule: Rule) => void;
  onRemove: () => void;
  handle: ReturnType<ReturnType<typeof useSortable>["handleProps"]>;
}) {
  const { rule, copy } = props;
  const n = props.index + 1;
  const alternatives = rule.alternatives ?? [];
  const altKeys = usePositionKeys(alternatives.length);
  const [confirm, setConfirm] = useState<number | null>(null);
  const fromRef = useRef<HTMLInputElement>(null);
  const value = (e: Event) => (e.currentTarget as HTMLInputElement).value;
  const pendingValue = confirm === null ? "" : (alternatives[confirm] ?? "");
  const closeDialog = (deleted: boolean) => {
    setConfirm(null);
    if (deleted) requestAnimationFrame(() => fromRef.current?.focus({ preventScroll: true }));
  };
  return (
    <div class="rule-row" role="listitem">
      <button type="button" class="drag-handle" aria-label={fill(copy.textReplacementDrag, { index: n })} {...props.handle}>
        <Icon name="grip" size={16} />
      </button>
      <div class="rule-terms">
        <div class="term-line">
          <input
            {...termProps}
            ref={fromRef}
            aria-label={fill(copy.textReplacementFrom, { index: n })}
            placeholder={copy.textReplacementFindLabel}
            value={rule.from}
            onInput={(e) => props.onChange({ ...rule, from: value(e) })}
          />
          <button
            type="button"
            class="icon-button"
            aria-label={copy.textReplacementAddVariant}
            title={copy.textReplacementAddVariant}
            disabled={!canAddAlternative(rule)}
            onClick={() => props.onChange({ ...rule, alternatives: [...alternatives, ""] })}
          >
            <Icon name="plus" size={16} />
          </button>
        </div>
        {alternatives.map((alt, i) => (
          <div class="term-line" key={altKeys.current[i]}>
            <input
              {...termProps}
              aria-label={fill(copy.textReplacementVariant, { variant: i + 2, index: n })}
              placeholder={copy.textReplacementFindLabel}
              value={alt}
              onInput={(e) => {
                const next = alternatives.slice();
                next[i] = value(e);
                props.onChange({ ...rule, alternatives: next });
              }}
            />
            <button
              type="button"
              class="icon-button"
              aria-label={fill(copy.textReplacementRemoveVariant, { variant: i + 2, index: n })}
              onClick={() => setConfirm(i)}
            >
              <Icon name="x" size={16} />
            </button>
          </div>
        ))}
      </div>
      <input
        {...termProps}
        aria-label={fill(copy.textReplacementTo, { index: n })}
        placeholder={copy.textReplacementReplaceLabel}
        value={rule.to}
        onInput={(e) => props.onChange({ ...rule, to: value(e) })}
      />
      <button
        type="button"
        class={`icon-button case-button ${rule.caseSensitive ? "pressed" : ""}`}
        aria-pressed={rule.caseSensitive === true}
        title={copy.textReplacementCaseSensitive}
        aria-label={`${copy.textReplacementCaseSensitive}, ${n}`}
        onClick={() => props.onChange({ ...rule, caseSensitive: !rule.caseSensitive })}
      >
        Aa
      </button>
      <button
        type="button"
        class="icon-button"
        aria-label={fill(copy.textReplacementRemove, { index: n })}
        onClick={props.onRemove}
      >
        <Icon name="trash" size={16} />
      </button>
      <Dialog
        open={confirm !== null}
        title={copy.textReplacementDeleteVariant}
        description={
          pendingValue.trim() !== ""
            ? fill(copy.textReplacementDeleteVariantHint, { value: pendingValue })
            : copy.textReplacementDeleteEmptyVariantHint
        }
        onClose={() => closeDialog(false)}
      >
        <Button onClick={() => closeDialog(false)}>{copy.cancel}</Button>
        <Button
          variant="destructive"
          onClick={() => {
            const at = confirm;
            if (at !== null) {
              altKeys.current.splice(at, 1);
              props.onChange({ ...rule, alternatives: alternatives.filter((_, i) => i !== at) });
            }
            closeDialog(true);
          }}
        >
          {copy.delete}
        </Button>
      </Dialog>
    </div>
  );
}

function ReplacementRuleList(props: { group: Group; all: TextReplacements; copy: Copy; onSave: (g: Group) => void }) {
  const { group, copy } = props;
  const rules = group.rules;
  const keys = usePositionKeys(rules.length);
  const sortable = useSortable(
    rules.length,
    {
      instructions: copy.textReplacementDragInstructions,
      picked: (i) => fill(copy.textReplacementDragPicked, { index: i }),
      over: (i) => fill(copy.textReplacementDragPosition, { index: i }),
      done: copy.textReplacementDragDone,
      cancelled: copy.textReplacementDragCancelled,
    },
    (from, to) => {
      keys.current = moveItem(keys.current, from, to);
      props.onSave({ ...group, rules: moveItem(rules, from, to) });
    },
  );
  const addRule = (
    <Button
      class="btn-small"
      disabled={!canAddRule(props.all)}
      onClick={() => props.onSave({ ...group, rules: [...rules, { from: "", alternatives: [], to: "", caseSensitive: false }] })}
    >
      <Icon name="plus" size={16} />
      {copy.textReplacementAddRule}
    </Button>
  );
  return (
    <div class="rule-list">
      {sortable.region}
      {addRule}
      {rules.length === 0 ? (
        <p class="field-hint">{copy.textReplacementEmpty}</p>
      ) : (
        <>
          <div class="rule-header" aria-hidden="true">
            <span />
            <span>{copy.textReplacementFindLabel}</span>
            <span>{copy.textReplacementReplaceLabel}</span>
          </div>
          <div class="rules" role="list" ref={sortable.listRef}>
            {rules.map((rule, i) => (
              <div
                key={keys.current[i]}
                ref={sortable.itemRef(i)}
                class={`sortable-item ${sortable.drag?.from === i ? "lifted" : ""} ${
                  sortable.drag && sortable.drag.over === i && sortable.drag.from !== i ? "drop-target" : ""
                }`}
              >
                <ReplacementRuleRow
                  rule={rule}
                  index={i}
                  copy={copy}
                  handle={sortable.handleProps(i)}
                  onChange={(r) => props.onSave({ ...group, rules: rules.map((x, j) => (j === i ? r : x)) })}
                  onRemove={() => {
                    keys.current.splice(i, 1);
                    props.onSave({ ...group, rules: rules.filter((_, j) => j !== i) });
                  }}
                />
              </div>
            ))}
          </div>
          {addRule}
        </>
      )}
    </div>
  );
}

function ReplacementGroupCard(props: {
  group: Group;
  all: TextReplacements;
  copy: Copy;
  handle: ReturnType<ReturnType<typeof useSortable>["handleProps"]>;
  lifted: boolean;
  onSave: (g: Group) => void;
  onCopy: () => void;
  onDelete: () => void;
}) {
  const { group, copy } = props;
  const custom = isCustom(group);
  const name = groupDisplayName(group, copy);
  const [expanded, setExpanded] = useState(custom);
  const [typed, setTyped] = useState(name);
  const shownName = useRef(name);
  if (shownName.current !== name) {
    shownName.current = name;
    if (typed !== name) setTyped(name);
  }
  const [confirmDelete, setConfirmDelete] = useState(false);
  const toggleId = useId();
  const bodyId = `group-body-${group.id}`;
  return (
    <section class={`group-card ${props.lifted ? "lifted" : ""}`} aria-label={name}>
      <div class="group-header">
        <button type="button" class="drag-handle" aria-label={fill(copy.replacementDragGroup, { name })} {...props.handle}>
          <Icon name="grip" size={16} />
        </button>
        <Switch
          checked={group.enabled === true}
          onChange={(enabled) => props.onSave({ ...group, enabled })}
          labelledBy={toggleId}
        />
        <span class="sr-only" id={toggleId}>
          {fill(copy.replacementToggleGroup, { name })}
        </span>
        {custom ? (
          <input
            class="input group-name"
            aria-label={copy.replacementGroupName}
            maxLength={MAX_GROUP_NAME_LENGTH}
            value={typed}
            onInput={(e) => setTyped((e.currentTarget as HTMLInputElement).value)}
            onBlur={() => {
              const t = typed.trim();
              if (t !== "" && t !== name) props.onSave({ ...group, name: t });
              else setTyped(name);
            }}
          />
        ) : (
          <span class="group-name plain">{name}</span>
        )}
        <span class="badge">{custom ? copy.replacementCustom : copy.replacementSystem}</span>
        <span class="rule-count">{custom ? group.rules.length : RUSSIAN_FORMAL_COUNT}</span>
        {custom ? (
          <button
            type="button"
            class="icon-button"
            aria-label={copy.replacementDeleteGroup}
            title={copy.replacementDeleteGroup}
            onClick={() => setConfirmDelete(true)}
          >
            <Icon name="trash" size={16} />
          </button>
        ) : (
          <button
            type="button"
            class="icon-button"
            aria-label={copy.replacementCopy}
            title={copy.replacementCopy}
            disabled={!canCopySystem(props.all)}
            onClick={props.onCopy}
          >
            <Icon name="copy" size={16} />
          </button>
        )}
        <Button variant="quiet" class="btn-small" aria-expanded={expanded} aria-controls={bodyId} onClick={() => setExpanded((x) => !x)}>
          {expanded ? copy.replacementHideRules : copy.replacementShowRules}
        </Button>
      </div>
      {expanded ? (
        <div class="group-body" id={bodyId}>
          {custom ? (
            <ReplacementRuleList group={group} all={props.all} copy={copy} onSave={props.onSave} />
          ) : (
            <>
              <p class="field-hint">{copy.replacementSystemHint}</p>
              <dl class="system-rules">
                {russianFormalRules().map((r) => (
                  <div key={r.from} class="system-rule">
                    <dt>{r.from}</dt>
                    <dd>{r.to}</dd>
                  </div>
                ))}
              </dl>
            </>
          )}
        </div>
      ) : null}
      <Dialog
        open={confirmDelete}
        title={fill(copy.replacementDeleteConfirm, { name })}
        description={copy.replacementDeleteHint}
        onClose={() => setConfirmDelete(false)}
      >
        <Button onClick={() => setConfirmDelete(false)}>{copy.cancel}</Button>
        <Button
          variant="destructive"
          onClick={() => {
            setConfirmDelete(false);
            props.onDelete();
          }}
        >
          {copy.delete}
        </Button>
      </Dialog>
    </section>
  );
}

export function WordReplacementsPane({ settings, copy, onChange }: { settings: Settings; copy: Copy; onChange: (p: Settings) => void }) {
  const all = replacementsOf(settings.textReplacements);
  const save = (textReplacements: TextReplacements) => onChange({ textReplacements });
  const sortable = useSortable(
    all.groups.length,
    {
      instructions: copy.replacementGroupInstructions,
      picked: (i) => fill(copy.replacementGroupPicked, { index: i }),
      over: (i) => fill(copy.replacementGroupPosition, { index: i }),
      done: copy.replacementGroupDone,
      cancelled: copy.replacementGroupCancelled,
    },
    (from, to) => save({ ...all, groups: moveItem(all.groups, from, to) }),
  );
  const create = (cls: string, variant: "primary" | "outline") => (
    <Button
      variant={variant}
      class={`btn-small ${cls}`}
      disabled={!canCreateGroup(all)}
      onClick={() => save(withNewGroup(all, newUuid(), copy))}
    >
      <Icon name="plus" size={16} />
      {copy.replacementAddGroup}
    </Button>
  );
  const masterId = "replacements-enabled";
  return (
    <div class="page">
      <PageHeader icon="filters" title={copy.textReplacementsTitle} />
      <div class="replacements-top">
        <div class="master-switch">
          <Switch checked={all.enabled} onChange={(enabled) => save({ ...all, enabled })} labelledBy={masterId} />
          <span id={masterId} class="row-label">
            {copy.textReplacementsEnabled}
          </span>
        </div>
        {create("", "outline")}
      </div>
      {sortable.region}
      <div class="group-list" ref={sortable.listRef}>
        {all.groups.map((g, i) => (
          <div
            key={g.id}
            ref={sortable.itemRef(i)}
            class={`sortable-item ${sortable.drag && sortable.drag.over === i && sortable.drag.from !== i ? "drop-target" : ""}`}
          >
            <ReplacementGroupCard
              group={g}
              all={all}
              copy={copy}
              handle={sortable.handleProps(i)}
              lifted={sortable.drag?.from === i}
              onSave={(group) => save(withGroup(all, group))}
              onCopy={() => save(withSystemCopy(all, g.id, newUuid(), copy))}
              onDelete={() => save({ ...all, groups: all.groups.filter((x) => x.id !== g.id) })}
            />
          </div>
        ))}
      </div>
      {create("bottom-create", "outline")}
    </div>
  );
}
