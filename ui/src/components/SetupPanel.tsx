import { ChevronUp, Clock, EllipsisVertical, LayoutDashboard, LogIn, LogOut, X } from 'lucide-react';
import { logout, openLogin } from '../auth/AuthController';
import { displayName } from '../auth/credentials';
import { invoke } from '../bridge';
import { settings } from '../config';
import { PastSessionsList } from '../setup/PastSessionsList';
import { SetupWizard } from '../setup/SetupWizard';
import { startWindowDrag } from '../shell/drag';
import { openWebPage } from '../shell/openUrl';
import { ShortcutHelpBanner } from '../shell/ShortcutHelp';
import { authStore } from '../stores/authStore';
import { useSessionStore } from '../stores/sessionStore';
import { useFields } from '../stores/storeTools';
import { uiStore, useUiStore } from '../stores/uiStore';
import { HeaderButton } from './HeaderButton';
import { PermissionBanner } from './PermissionBanner';
import { UpdateBanner } from './UpdateBanner';
import { MenuItem, ZoomRow } from './MenuParts';

function quitApp(): void {
  invoke('quit_app').catch((err: unknown) => console.warn('Failed to quit app:', err));
}

function SetupHeader() {
  const credits = useSessionStore((s) => s.credits);
  const showMenu = useUiStore((s) => s.showMenu);
  const { toggleMenu, setIsMinimized } = uiStore.getState();
  return (
    <header className="setup-header" data-talvora-drag-region="" onPointerDown={(e) => startWindowDrag(e, 'header')}>
      <img src="/logo.svg" alt="" width={28} height={28} className="brand-logo" draggable={false} />
      <span className="brand-name">Talvora</span>
      <span className="header-spacer" />
      <span className="credits-pill">
        <Clock size={13} aria-hidden="true" />
        {credits} Credits
      </span>
      <HeaderButton label="Menu" onClick={toggleMenu} active={showMenu}>
        <EllipsisVertical size={16} />
      </HeaderButton>
      <HeaderButton label="Hide the launcher" onClick={() => setIsMinimized(true)}>
        <ChevronUp size={16} />
      </HeaderButton>
      <HeaderButton label="Close app" onClick={quitApp} className="icon-btn-close">
        <X size={16} />
      </HeaderButton>
    </header>
  );
}

function SetupMenu() {
  const { user, isAuthenticated } = useFields(authStore, 'user', 'isAuthenticated');
  const { setShowMenu, setStep } = uiStore.getState();
  const close = () => setShowMenu(false);
  const name = isAuthenticated ? displayName(user) : '';

  return (
    <>
      <div className="menu-backdrop" data-testid="menu-backdrop" onClick={close} />
      <div className="menu" role="menu">
        <div className="menu-user">{isAuthenticated ? name : 'Not signed in'}</div>
        {isAuthenticated && (
          <MenuItem
            onClick={() => {
              void openWebPage(`${settings.webOrigin}/dashboard`);
              close();
            }}
          >
            <LayoutDashboard size={14} aria-hidden="true" />
            Dashboard
          </MenuItem>
        )}
        <ZoomRow target={() => document.body} resetLabel="R" />
        {isAuthenticated ? (
          <MenuItem
            onClick={() => {
              close();
              void logout().then(() => setStep('type'));
            }}
          >
            <LogOut size={14} aria-hidden="true" />
            Logout
          </MenuItem>
        ) : (
          <MenuItem
            onClick={() => {
              close();
              void openLogin();
            }}
          >
            <LogIn size={14} aria-hidden="true" />
            Login
          </MenuItem>
        )}
      </div>
    </>
  );
}

function Tabs() {
  const step = useUiStore((s) => s.step);
  const { setStep } = uiStore.getState();
  const onPast = step === 'past_sessions';
  return (
    <div className="tabs" role="tablist">
      <button type="button" role="tab" aria-selected={!onPast} className="tab" onClick={() => setStep('type')}>
        Create
      </button>
      <button type="button" role="tab" aria-selected={onPast} className="tab" onClick={() => setStep('past_sessions')}>
        Past Sessions
      </button>
    </div>
  );
}

export function SetupPanel() {
  const { showMenu, step, screenPermission } = useFields(uiStore, 'showMenu', 'step', 'screenPermission');

  return (
    <div className="setup-card">
      <SetupHeader />
      {showMenu && <SetupMenu />}
      {screenPermission !== 'granted' && <PermissionBanner status={screenPermission} />}
      <UpdateBanner />
      <ShortcutHelpBanner />
      <Tabs />
      <div className="setup-body">
        {step === 'past_sessions' ? <PastSessionsList /> : <SetupWizard />}
      </div>
    </div>
  );
}
