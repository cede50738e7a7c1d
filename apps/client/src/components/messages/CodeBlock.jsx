import { useEffect, useState } from 'react';
import { Check, Copy } from 'lucide-react';
import { IconButton } from '../ui/icon-button.jsx';

export function CodeBlock({ lang, code }) {
  const [copied, setCopied] = useState(false);

  useEffect(() => {
    if (!copied) return undefined;
    const timer = setTimeout(() => setCopied(false), 1500);
    return () => clearTimeout(timer);
  }, [copied]);

  const copy = () => {
    // a clipboard that is missing or refuses the write changes nothing
    Promise.resolve()
      .then(() => navigator.clipboard.writeText(code))
      .then(
        () => setCopied(true),
        () => {},
      );
  };

  return (
    <span className="group relative my-1 block">
      <pre className="overflow-x-auto whitespace-pre rounded-md bg-surface-2 p-2 text-xs">
        <code>{code}</code>
      </pre>
      <span className="absolute right-1 top-1 flex items-center gap-1 opacity-0 transition-opacity group-hover:opacity-100 focus-within:opacity-100">
        {lang && <span className="text-[10px] font-semibold text-text-subtle">{lang.toUpperCase()}</span>}
        <IconButton label={copied ? 'Copied' : 'Copy code'} size="icon-xs" onClick={copy}>
          {copied ? <Check /> : <Copy />}
        </IconButton>
      </span>
    </span>
  );
}
