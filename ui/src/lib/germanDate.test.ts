import { expect, test } from 'vitest';
import { convertTfaAnswer } from '../features/dlx/dlx';
import { maskDateInput, parseGermanDate } from './germanDate';

test.each([
  ['24.12.1980', '1980-12-24'],
  [' 24.12.1980 ', '1980-12-24'],
  ['1.2.1980', '1980-02-01'],
  ['01.02.1980', '1980-02-01'],
  ['24121980', '1980-12-24'],
  ['29.02.2024', '2024-02-29'],
  ['31.12.9999', '9999-12-31'],
  // No such date, or not the German form.
  ['29.02.2023', null],
  ['31.04.1980', null],
  ['00.01.1980', null],
  ['12.13.1980', null],
  ['12.00.1980', null],
  ['24.12.80', null],
  ['24.12.0980', null],
  ['1980-12-24', null],
  ['12/24/1980', null],
  ['24.12.1980.', null],
  ['2412198', null],
  ['', null],
])('parseGermanDate(%j) = %j', (typed, iso) => {
  expect(parseGermanDate(typed)).toBe(iso);
});

test('a typed birth date reaches the source as YYYYMMDD', () => {
  expect(convertTfaAnswer(parseGermanDate('24.12.1980')!, 'DATE')).toBe('19801224');
});

test.each([
  // before, after the edit, shown
  ['', '2', '2'],
  ['2', '24', '24.'],
  ['24.', '24..', '24.'],
  ['24.', '24.1', '24.1'],
  ['24.1', '24.12', '24.12.'],
  ['24.12.', '24.12.1', '24.12.1'],
  ['24.12.198', '24.12.1980', '24.12.1980'],
  ['24.12.1980', '24.12.19801', '24.12.1980'],
  ['1', '1.', '1.'],
  ['1.', '1.2', '1.2'],
  ['1.2', '1.2.', '1.2.'],
  ['', 'a', ''],
  ['24.', '24.x', '24.'],
  // Deleting the point the field set leaves the digits.
  ['24.', '24', '24'],
  ['24.12.', '24.12', '24.12'],
  // Pasted.
  ['', '24121980', '24.12.1980'],
  ['', ' 24.12.1980 ', '24.12.1980'],
  ['', '24/12/1980', '24.12.1980'],
  // A date copied in the ISO form of another program keeps its meaning, not its digits' order.
  ['', '1980-12-24', '24.12.1980'],
  ['', ' 1980-12-24\n', '24.12.1980'],
  // Digits of other scripts count as the digits they are.
  ['', '２４.１２.１９８０', '24.12.1980'],
  ['', '٢٤١٢١٩٨٠', '24.12.1980'],
  ['24.1', '24.1２', '24.12.'],
  // A date that does not exist or has a short year is shown as typed, for the field to refuse.
  ['', '31.02.1980', '31.02.1980'],
  ['', '24.12.80', '24.12.80'],
])('maskDateInput(%j → %j) shows %j', (before, after, shown) => {
  expect(maskDateInput(before, after)).toBe(shown);
});
