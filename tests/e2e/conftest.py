import pytest

from harness import App, XServer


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
