import { RichText } from '../messages/RichText.jsx';
import { cn } from '../ui/cn.js';
import { markdownBlocks } from './markdown-blocks.js';

const headingClass = {
  1: 'text-xl font-semibold',
  2: 'text-lg font-semibold',
  3: 'text-base font-semibold',
  4: 'text-sm font-semibold',
  5: 'text-sm font-medium',
  6: 'text-xs font-medium uppercase tracking-wider text-text-subtle',
};

// A peer's Markdown text drawn with React elements and text nodes only: the
// blocks here, the inline content of each as a message body (RichText).
export function MarkdownDocument({ text }) {
  return (
    <div className="flex flex-col gap-2 text-sm text-foreground">
      {markdownBlocks(text).map((block, i) => {
        switch (block.kind) {
          case 'code':
            return (
              <pre key={i} className="overflow-x-auto rounded-md bg-surface-2 p-2 font-mono text-xs whitespace-pre">
                {block.text}
              </pre>
            );
          case 'heading': {
            const Tag = `h${block.level}`;
            return (
              <Tag key={i} className={headingClass[block.level]}>
                <RichText text={block.text} />
              </Tag>
            );
          }
          case 'rule':
            return <hr key={i} className="border-border-subtle" />;
          case 'quote':
            return (
              <blockquote key={i} className="border-l-2 border-border-strong pl-3 text-text-subtle">
                <RichText text={block.text} />
              </blockquote>
            );
          case 'list': {
            const List = block.ordered ? 'ol' : 'ul';
            return (
              <List key={i} className={cn('pl-5', block.ordered ? 'list-decimal' : 'list-disc')}>
                {block.items.map((item, k) => (
                  <li key={k}>
                    <RichText text={item} />
                  </li>
                ))}
              </List>
            );
          }
          default:
            return (
              <p key={i}>
                <RichText text={block.text} />
              </p>
            );
        }
      })}
    </div>
  );
}
