// Getting from a DLX link to the list of its studies: the link followed, the
// security questions asked or not, the access token fetched, the list read.
// The portal calls come in as parameters.
import { failureText } from '../../lib/importPlan';
import { DlxError, type DataItem, type Portal, type TfaQuestion } from '../../lib/portal';
import { convertTfaAnswer, endpointOf, parseJson, unquote, type LinkAnswer } from './dlx';

export type ConnectCalls = Pick<Portal, 'resolveLink' | 'exchangeToken' | 'listStudies'>;

/** Where a followed link leads: nowhere (with the message), to questions, or straight to the studies. */
export type LinkOutcome =
  | { message: string }
  | { base: string; linkToken: string; questions: TfaQuestion[] }
  | { base: string; linkToken: string; accessToken: string; studies: DataItem[] };

/** Follows a link; rejects with the failure of the request that failed. */
export async function followLink(link: string, calls: ConnectCalls): Promise<LinkOutcome> {
  const trimmed = link.trim();
  const result = await calls.resolveLink(trimmed);
  const parsed = parseJson(result.body);
  const answer = parsed && typeof parsed === 'object' ? (parsed as LinkAnswer) : undefined;
  const endpoint = endpointOf(trimmed, result.finalUrl, answer);
  if (!endpoint) {
    return { message: 'Kein DLX-Endpunkt gefunden. Der Server hat nicht auf einen DLX-Token-Endpunkt weitergeleitet.' };
  }
  const { base, token: linkToken } = endpoint;
  const asked = answer?.tfaQuestion ?? [];
  if (asked.length > 0) return { base, linkToken, questions: asked };
  const accessToken = unquote(await calls.exchangeToken(base, linkToken, []));
  return { base, linkToken, accessToken, studies: await calls.listStudies(base, accessToken) };
}

/** The answers checked by the source: the access token and the studies, or the message to show. */
export async function answerQuestions(
  base: string,
  linkToken: string,
  questions: TfaQuestion[],
  answers: Record<string, string>,
  calls: ConnectCalls,
): Promise<{ accessToken: string; studies: DataItem[] } | { message: string }> {
  let accessToken: string;
  try {
    const list = questions.map((q) => ({
      questionId: q.questionId,
      answer: convertTfaAnswer(answers[q.questionId] ?? '', q.answerFormat),
    }));
    accessToken = unquote((await calls.exchangeToken(base, linkToken, list)).trim());
  } catch (err) {
    return {
      message:
        err instanceof DlxError && err.status === 403
          ? 'Die Angaben sind korrekt, aber der Zugangslink ist abgelaufen. Bitte wenden Sie sich an die einsendende Einrichtung.'
          : 'Authentifizierung fehlgeschlagen. Bitte prüfen Sie Ihre Angaben.',
    };
  }
  try {
    return { accessToken, studies: await calls.listStudies(base, accessToken) };
  } catch (err) {
    return {
      message: `Anmeldung erfolgreich, aber die Liste der verfügbaren Daten konnte nicht abgerufen werden: ${failureText(err)}`,
    };
  }
}
