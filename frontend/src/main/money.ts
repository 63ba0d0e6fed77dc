// Money as every page shows it: US dollars in the page's language, two to six fraction digits (the same figure
// on a card, a comparison and the statistics, so that a total reads as the sum of its rows).
export function formatUsd(value: number, locale: string, maxFraction = 6): string {
  return new Intl.NumberFormat(locale, {
    style: "currency",
    currency: "USD",
    currencyDisplay: "narrowSymbol",
    minimumFractionDigits: 2,
    maximumFractionDigits: Math.max(2, maxFraction),
  }).format(value);
}
