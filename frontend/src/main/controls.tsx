// The slider with its label line and the live level bar of the audio pages.

export function LabelledSlider(props: {
  label: string;
  min: number;
  max: number;
  step: number;
  value: number;
  disabled?: boolean;
  onChange: (v: number) => void;
}) {
  const pct = props.max > props.min ? ((props.value - props.min) / (props.max - props.min)) * 100 : 0;
  return (
    <label class={`labelled-slider ${props.disabled ? "disabled" : ""}`}>
      <span class="slider-label">{props.label}</span>
      <input
        type="range"
        class="slider"
        aria-label={props.label}
        min={props.min}
        max={props.max}
        step={props.step}
        value={props.value}
        disabled={props.disabled}
        style={{ "--fill": `${Math.min(100, Math.max(0, pct))}%` }}
        onInput={(e) => props.onChange(Number((e.currentTarget as HTMLInputElement).value))}
      />
    </label>
  );
}

export function LevelBar({ percent, label }: { percent: number; label: string }) {
  return (
    <div class="level">
      <span class="caption">{label}</span>
      <div
        class="level-bar"
        role="meter"
        aria-label={label}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={Math.round(percent)}
      >
        <div class="level-fill" style={{ width: `${percent}%` }} />
      </div>
    </div>
  );
}
