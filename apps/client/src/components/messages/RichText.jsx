import { Fragment, memo } from 'react';
import { isWebAddress, parseInline, splitCodeFences } from './markup.js';
import { CodeBlock } from './CodeBlock.jsx';

function InlineToken({ token }) {
  switch (token.kind) {
    case 'bold':
      return <strong>{token.text}</strong>;
    case 'italic':
      return <em>{token.text}</em>;
    case 'code':
      return <code className="rounded-sm bg-surface-2 px-1 py-px text-[0.9em]">{token.text}</code>;
    case 'strike':
      return <s className="opacity-60">{token.text}</s>;
    case 'link':
      if (!isWebAddress(token.target)) return token.text;
      // A new window is caught by the shell and handed to the desktop
      // browser; the title shows where a link goes whatever its text says.
      return (
        <a
          href={token.target}
          target="_blank"
          rel="noopener noreferrer"
          title={token.target}
          className="text-primary underline underline-offset-2 break-all"
        >
          {token.text}
        </a>
      );
    default:
      return token.text;
  }
}

function TextLines({ text }) {
  return text.split('\n').map((line, i) => (
    <Fragment key={i}>
      {i > 0 && <br />}
      {parseInline(line).map((token, k) => (
        <InlineToken key={k} token={token} />
      ))}
    </Fragment>
  ));
}

// A message body as React text and the few elements of the dialect; peer
// text is never interpreted as markup.
export const RichText = memo(function RichText({ text }) {
  return (
    <span className="whitespace-pre-wrap break-words">
      {splitCodeFences(text).map((part, i) =>
        part.kind === 'code' ? <CodeBlock key={i} lang={part.lang} code={part.code} /> : <TextLines key={i} text={part.text} />,
      )}
    </span>
  );
});
