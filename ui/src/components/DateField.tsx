// A date field that reads and takes TT.MM.JJJJ whatever the system's locale
// (a browser's own date input follows the locale: in an English one it shows
// MM/DD/YYYY and an English calendar). It holds the text as typed; the
// form's submit turns it into a date through parseGermanDate.
import { useState } from 'react';
import { DATE_PATTERN, maskDateInput, parseGermanDate } from '../lib/germanDate';

/** Shown under a date field whose text is no date, once the user has left it or sent the form. */
export const DATE_INVALID = 'Bitte geben Sie ein gültiges Datum als TT.MM.JJJJ ein, z. B. 24.12.1980.';

export function DateField({
  id,
  value,
  onChange,
  required = false,
  showInvalid = false,
}: {
  id: string;
  value: string;
  onChange: (text: string) => void;
  required?: boolean;
  /** Say now that the text is no date (the form was sent). */
  showInvalid?: boolean;
}) {
  const [left, setLeft] = useState(false);
  const invalid = value.trim() !== '' && parseGermanDate(value) === null;
  const say = invalid && (left || showInvalid);
  const errorId = `${id}-invalid`;
  return (
    <>
      <input
        id={id}
        type="text"
        inputMode="numeric"
        autoComplete="off"
        spellCheck={false}
        placeholder={DATE_PATTERN}
        required={required}
        aria-invalid={say || undefined}
        aria-describedby={say ? errorId : undefined}
        value={value}
        onChange={(e) => {
          setLeft(false);
          onChange(maskDateInput(value, e.target.value));
        }}
        onBlur={() => setLeft(true)}
      />
      {say && (
        <div className="field-error" id={errorId}>
          {DATE_INVALID}
        </div>
      )}
    </>
  );
}
