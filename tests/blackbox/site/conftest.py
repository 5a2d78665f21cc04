"""Fixtures of the site's end-to-end tests (helpers in sitekit.py)."""
import pytest

from sitekit import ROOT, FakeAPI, Site, write_catalogue


@pytest.fixture(scope="module")
def catalogue_api(tmp_path_factory):
    api = FakeAPI(write_catalogue(tmp_path_factory.mktemp("catalogue")))
    yield api
    api.close()


@pytest.fixture(scope="module")
def site(catalogue_api, tmp_path_factory):
    """One server for the tests that only read: it serves the whole module."""
    s = Site(tmp_path_factory.mktemp("site"), catalogue_api.host, catalogue_api.ca).start()
    yield s
    s.stop()


@pytest.fixture
def make_site(tmp_path):
    """Starts servers with a test's own API and templates; stops them after."""
    started = []

    def make(api_host, ca, template_location=ROOT, start=True):
        s = Site(tmp_path / f"site{len(started)}", api_host, ca, template_location)
        started.append(s)
        return s.start() if start else s
    yield make
    for s in started:
        s.stop()
