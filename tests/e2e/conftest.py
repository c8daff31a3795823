import pytest

from harness import App, XServer
from session_helpers import Desktop


@pytest.fixture(scope="module")
def xserver():
    server = XServer()
    yield server
    server.stop()


@pytest.fixture
def app(xserver):
    application = App(xserver)
    yield application
    application.stop()


@pytest.fixture
def desktop(xserver):
    """The app run as a desktop would run it, in a private session (see session_helpers)."""
    session = Desktop(xserver)
    yield session
    session.stop()
