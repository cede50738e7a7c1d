import { cn } from '../ui/cn.js';
import { passwordStrength } from './password-policy.js';

const scoreColour = ['bg-destructive', 'bg-warning', 'bg-info', 'bg-success'];

export function PasswordStrength({ password }) {
  const { score, label } = passwordStrength(password);
  return (
    <div className="flex items-center gap-2" data-testid="password-strength" data-score={score}>
      <div className="flex flex-1 gap-1">
        {[0, 1, 2, 3].map((i) => (
          <div key={i} className={cn('h-1 flex-1 rounded-full', i <= score ? scoreColour[score] : 'bg-muted')} />
        ))}
      </div>
      <span className="text-xs text-text-subtle">{label}</span>
    </div>
  );
}
