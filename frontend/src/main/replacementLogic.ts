// The word-replacement rules that hold without a page: the built-in rule set, the limits and the group edits.
import type { UiTextCatalogue } from "../shared/texts";

export type Rule = { from: string; alternatives?: string[]; to: string; caseSensitive: boolean } & Record<string, unknown>;
export type Group = { id: string; name: string; enabled: boolean; presetId: string | null; rules: Rule[] } & Record<
  string,
  unknown
>;
export type TextReplacements = { enabled: boolean; groups: Group[] } & Record<string, unknown>;

export const MAX_CUSTOM_GROUPS = 20;
export const MAX_RULES = 100;
export const MAX_ALTERNATIVES = 7;
export const MAX_TERM_LENGTH = 200;
export const MAX_GROUP_NAME_LENGTH = 80;

// The same 16 rules the native side applies for the system group (a unit test compares the two lists).
const RUSSIAN_FORMAL: [string, string][] = [
  ["вы", "Вы"],
  ["вас", "Вас"],
  ["вам", "Вам"],
  ["вами", "Вами"],
  ["ваш", "Ваш"],
  ["ваша", "Ваша"],
  ["ваше", "Ваше"],
  ["ваши", "Ваши"],
  ["вашего", "Вашего"],
  ["вашей", "Вашей"],
  ["вашему", "Вашему"],
  ["вашим", "Вашим"],
  ["вашем", "Вашем"],
  ["вашу", "Вашу"],
  ["ваших", "Ваших"],
  ["вашими", "Вашими"],
];

export function russianFormalRules(): Rule[] {
  return RUSSIAN_FORMAL.map(([from, to]) => ({ from, alternatives: [], to, caseSensitive: false }));
}
export const RUSSIAN_FORMAL_COUNT = RUSSIAN_FORMAL.length;

export function replacementsOf(value: unknown): TextReplacements {
  const v = value && typeof value === "object" ? (value as Partial<TextReplacements>) : {};
  const groups = Array.isArray(v.groups) ? v.groups.filter((g) => g && typeof g === "object") : [];
  return { ...v, enabled: v.enabled === true, groups: groups.map((g) => ({ ...g, rules: Array.isArray(g.rules) ? g.rules : [] })) };
}

export const isCustom = (g: Group) => g.presetId === null || g.presetId === undefined;

export function counts(r: TextReplacements): { custom: number; rules: number } {
  return {
    custom: r.groups.filter(isCustom).length,
    rules: r.groups.reduce((n, g) => n + g.rules.length, 0),
  };
}

export const canCreateGroup = (r: TextReplacements) => counts(r).custom < MAX_CUSTOM_GROUPS;
export const canAddRule = (r: TextReplacements) => counts(r).rules < MAX_RULES;
export function canCopySystem(r: TextReplacements): boolean {
  const c = counts(r);
  return c.custom < MAX_CUSTOM_GROUPS && c.rules + RUSSIAN_FORMAL_COUNT <= MAX_RULES;
}
export const canAddAlternative = (rule: Rule) => (rule.alternatives?.length ?? 0) < MAX_ALTERNATIVES;

export function groupDisplayName(g: Group, copy: UiTextCatalogue): string {
  if (!isCustom(g)) return copy.textReplacementRussianPreset;
  if (g.name === "Custom" && typeof g.id === "string" && g.id.startsWith("legacy-")) return copy.replacementCustomName;
  return typeof g.name === "string" ? g.name : "";
}

export function withNewGroup(r: TextReplacements, id: string, copy: UiTextCatalogue): TextReplacements {
  if (!canCreateGroup(r)) return r;
  return { ...r, groups: [...r.groups, { id, name: copy.replacementCustomName, enabled: true, presetId: null, rules: [] }] };
}

// The system group stays in its place, switched off, and its editable copy follows it directly.
export function withSystemCopy(r: TextReplacements, systemId: string, id: string, copy: UiTextCatalogue): TextReplacements {
  if (!canCopySystem(r)) return r;
  const groups: Group[] = [];
  for (const g of r.groups) {
    if (g.id !== systemId) {
      groups.push(g);
      continue;
    }
    groups.push({ ...g, enabled: false });
    groups.push({
      id,
      name: `${copy.textReplacementRussianPreset} (${copy.replacementCopySuffix})`,
      enabled: true,
      presetId: null,
      rules: russianFormalRules(),
    });
  }
  return { ...r, enabled: true, groups };
}

export function withGroup(r: TextReplacements, group: Group): TextReplacements {
  return { ...r, groups: r.groups.map((g) => (g.id === group.id ? group : g)) };
}
