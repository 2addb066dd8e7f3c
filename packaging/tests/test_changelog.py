"""cmake/PaytoolsChangelog.cmake, which gives project() its version and the rpm spec its
%changelog: the newest entry read, and a changelog it cannot read whole stopping the
configuration, never a version taken from an older entry."""

import subprocess

import pytest
from fixtures import CHECKOUT

ENTRY = "paytools ({version}) unstable; urgency=medium\n\n  * {change}\n\n -- A Maintainer <a@example.org>{gap}{date}\n\n"
OLDER = ENTRY.format(version="1.0.0-1", change="First.", gap="  ", date="Wed, 16 Dec 2026 12:00:00 +0000")


def read(tmp_path, text):
    (tmp_path / "changelog").write_text(text)
    (tmp_path / "read.cmake").write_text(
        f"include({CHECKOUT / 'cmake/PaytoolsChangelog.cmake'})\npaytools_changelog({tmp_path / 'changelog'})\n"
        'message(STATUS "${PAYTOOLS_VERSION} ${PAYTOOLS_DATE}\\n${PAYTOOLS_RPM_CHANGELOG}")\n')
    return subprocess.run(["cmake", "-P", tmp_path / "read.cmake"], capture_output=True, text=True)


def test_the_newest_entry_gives_the_version_and_date(tmp_path):
    newer = ENTRY.format(version="1.0.1-1", change="Second.", gap="  ", date="Thu, 17 Dec 2026 10:00:00 +0000")
    done = read(tmp_path, newer + OLDER)
    assert done.returncode == 0, done.stderr
    assert done.stdout == ("-- 1.0.1 2026-12-17\n* Thu Dec 17 2026 A Maintainer <a@example.org> - 1.0.1-1\n- Second.\n\n"
                           "* Wed Dec 16 2026 A Maintainer <a@example.org> - 1.0.0-1\n- First.\n")


@pytest.mark.parametrize("text, refusal", [
    (ENTRY.format(version="1.0.1-1", change="One space.", gap=" ", date="Thu, 17 Dec 2026 10:00:00 +0000") + OLDER,
     "a trailer without a maintainer, two spaces and a date it can read"),
    (ENTRY.format(version="1:1.0.1-1", change="An epoch.", gap="  ", date="Thu, 17 Dec 2026 10:00:00 +0000") + OLDER,
     "an entry line without a version VERSION-REVISION it can read"),
    ("paytools (1.0.1-1) unstable; urgency=medium\n\n  * No trailer.\n\n" + OLDER,
     "the entry of 1.0.1 has no trailer it can read before"),
    ("", "no entry with a version VERSION-REVISION and a dated trailer"),
], ids=["one-space-before-the-date", "epoch", "no-trailer", "empty"])
def test_a_changelog_it_cannot_read_stops_it(tmp_path, text, refusal):
    done = read(tmp_path, text)
    assert done.returncode != 0, done.stdout
    assert refusal in " ".join(done.stderr.split()), done.stderr
