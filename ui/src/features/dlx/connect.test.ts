import { describe, expect, test } from 'vitest';
import type { DlxFetchResult } from '../../lib/commands';
import { DlxError, type DataItem } from '../../lib/portal';
import { answerQuestions, followLink, type ConnectCalls } from './connect';

const studies: DataItem[] = [{ id: 'st-1' }];

/** The DLX source as the wizard sees it; each call recorded. */
function source(link: Partial<DlxFetchResult>, exchange: () => string = () => '"TOKEN"', list: () => DataItem[] = () => studies) {
  const calls: unknown[][] = [];
  const fns: ConnectCalls = {
    resolveLink: async (url) => {
      calls.push(['resolve', url]);
      return { status: 200, body: '', contentType: 'application/json', finalUrl: url, ...link };
    },
    exchangeToken: async (base, linkToken, answers) => {
      calls.push(['exchange', base, linkToken, answers]);
      return exchange();
    },
    listStudies: async (base, accessToken) => {
      calls.push(['list', base, accessToken]);
      return list();
    },
  };
  return { calls, fns };
}

const question = { questionId: 'birth', answerFormat: 'DATE' };

describe('followLink', () => {
  test.each([
    [
      'a token address without questions lists the studies at once',
      { finalUrl: 'https://src.example/dlx/v1/token/LT' },
      { base: 'https://src.example/dlx/v1', linkToken: 'LT', accessToken: 'TOKEN', studies },
      [['exchange', 'https://src.example/dlx/v1', 'LT', []], ['list', 'https://src.example/dlx/v1', 'TOKEN']],
    ],
    [
      'questions are asked first',
      { finalUrl: 'https://src.example/dlx/v1/token/LT', body: JSON.stringify({ tfaQuestion: [question] }) },
      { base: 'https://src.example/dlx/v1', linkToken: 'LT', questions: [question] },
      [],
    ],
    [
      'the API base from the answer, with the link token from the link',
      { body: JSON.stringify({ apiInfo: [{ apiBasePath: 'http://api.src/dlx/v1/' }], tfaQuestion: [question] }) },
      { base: 'https://api.src/dlx/v1', linkToken: 'TOK', questions: [question] },
      [],
    ],
    [
      'no endpoint',
      { finalUrl: 'https://src.example/elsewhere', body: 'not json' },
      { message: 'Kein DLX-Endpunkt gefunden. Der Server hat nicht auf einen DLX-Token-Endpunkt weitergeleitet.' },
      [],
    ],
  ])('%s', async (_name, link, outcome, after) => {
    const { calls, fns } = source(link);
    expect(await followLink('  https://src.example/share/TOK  ', fns)).toEqual(outcome);
    expect(calls).toEqual([['resolve', 'https://src.example/share/TOK'], ...after]);
  });

  test('a failed request rejects with its failure', async () => {
    const { fns } = source({ finalUrl: 'https://src.example/dlx/v1/token/LT' }, () => {
      throw new DlxError(500);
    });
    await expect(followLink('https://src.example/share/TOK', fns)).rejects.toEqual(new DlxError(500));
  });
});

describe('answerQuestions', () => {
  const questions = [question, { questionId: 'pin' }];
  const fail = (e: unknown) => () => {
    throw e;
  };
  test.each<[string, () => string, () => DataItem[], object]>([
    ['checked answers list the studies', () => ' "TOKEN"\n', () => studies, { accessToken: 'TOKEN', studies }],
    [
      'an expired link',
      fail(new DlxError(403)),
      () => studies,
      { message: 'Die Angaben sind korrekt, aber der Zugangslink ist abgelaufen. Bitte wenden Sie sich an die einsendende Einrichtung.' },
    ],
    ['wrong answers', fail(new DlxError(401)), () => studies, { message: 'Authentifizierung fehlgeschlagen. Bitte prüfen Sie Ihre Angaben.' }],
    ['no answer at all', fail('Verbindung abgelehnt'), () => studies, { message: 'Authentifizierung fehlgeschlagen. Bitte prüfen Sie Ihre Angaben.' }],
    [
      'the list fails after the sign-in',
      () => 'TOKEN',
      fail('HTTP 502'),
      { message: 'Anmeldung erfolgreich, aber die Liste der verfügbaren Daten konnte nicht abgerufen werden: HTTP 502' },
    ],
  ])('%s', async (_name, exchange, list, outcome) => {
    const { calls, fns } = source({}, exchange, list);
    expect(await answerQuestions('https://b', 'LT', questions, { birth: '1970-01-31', pin: ' 12 ' }, fns)).toEqual(outcome);
    // A date goes out as YYYYMMDD, other answers as typed.
    expect(calls[0]).toEqual([
      'exchange',
      'https://b',
      'LT',
      [
        { questionId: 'birth', answer: '19700131' },
        { questionId: 'pin', answer: ' 12 ' },
      ],
    ]);
  });
});
