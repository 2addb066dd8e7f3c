# CI's table of stages, run by GNU make from .ci/run (see its header): one target a stage, its
# prerequisites the stages it needs, its recipe the stage's command. Each stage is
#   $(call stage,NAME,NEEDS)   then NAME.shows (what it shows) and NAME.runs (a line of bash,
#                              $$ for the shell's $)
# in the order stages start in, where their needs allow. .ci/run gives native, released (the
# rows of packaging/architectures that CI releases), oldest_suite and newest_suite, the stages
# given (none: every stage but the probes) and, for a run, a folder for the verdicts.
SHELL := /bin/bash
.DEFAULT_GOAL := all
.ONESHELL:
# The stages' commands run with the environment .ci/run gives them: make's options would reach
# the builds' own make, and its level (which make exports whatever it is told: the recipe
# unsets it) their messages.
unexport MAKEFLAGS MFLAGS

release_dir = build/release/$1
next_release := build/next-version/paytools/build/release/$(native)
# Another released architecture than the machine's, which debian-variants cross-builds.
other := $(firstword $(filter-out $(native),$(released)))
$(if $(other),,$(error packaging/architectures releases no architecture but $(native), which debian-variants needs))

# A need must be a stage before it in the table: make would take a need that names a file of the
# checkout for done, say of one that names nothing only once it gets there, mid-run, and break a
# loop of needs with a warning, running a stage without one of them. So it is refused here, as
# the file is read, before anything runs.
stages :=
stage = $(foreach need,$2,$(if $(filter $(need),$(stages)),,$(error stage $1 needs $(need), which is no stage before it)))$(eval stages += $1)$(eval $1.needs := $2)$(eval $1: $2)
# A stage of ci-self-test's, left out of the full run.
probe = $(call stage,$1,$2)$(eval probes += $1)
# "NAME=$(COMMAND)" before a stage's command, which takes it as "$NAME": when COMMAND fails, the
# stage fails there, saying so; inside the command, "$(COMMAND)" would pass an empty word.
take = $1=$$($2) || { echo "=== $2 failed (exit status $$?)"; exit 1; };
# CI's signing key, made when a stage that signs a release or pins its signer starts. One at a
# time: two stages starting side by side would each make a key of their own.
signer := $(call take,signer,flock .ci/stages/signing-key.py .ci/stages/signing-key.py)

# What stages that run side by side may share, and how a new stage keeps to it: CONTRIBUTING.md.
$(call stage,ci-self-test,)
ci-self-test.shows := the runner: a failed command fails its stage, a failed need skips one, the summary and its exit status
ci-self-test.runs := .ci/stages/ci-self-test.sh
$(call stage,install,)
install.shows := apt-get, into this run's root: the packaging's Build-Depends, every architecture's cross toolchain and GoogleTest, then what CI alone uses
install.runs := .ci/stages/install.sh
$(call stage,test,install)
test.shows := README's test command: build, warnings as errors, every test
test.runs := cmake --workflow --preset default
$(call stage,sanitize,install)
sanitize.shows := the tests under AddressSanitizer, LeakSanitizer and UBSan (one skips itself: the sanitizers reserve address space of their own)
sanitize.runs := cmake --workflow --preset sanitize
$(call stage,fuzz,install)
fuzz.shows := paycalc's input reading against the reference conversion, a million inputs
fuzz.runs := cmake --workflow --preset fuzz
$(call stage,cross,install)
cross.shows := the architectures marked cross in packaging/architectures cross-built, their tests run as cmake/PaytoolsTestRunner.cmake says (under qemu, five skip themselves)
cross.runs := .ci/stages/cross.sh
$(call stage,cross-emulators,install)
cross-emulators.shows := a cross build with no emulator builds and says so; a wrong emulator refused
cross-emulators.runs := .ci/stages/cross-emulators.sh
$(call stage,space-path,install)
space-path.shows := a read-only clone on a path with a space, built out of tree by another user: every test
space-path.runs := .ci/stages/space-path.sh
$(call stage,lint,test fuzz)
lint.shows := clang-format, shellcheck, clang-tidy (over the compile commands of test and fuzz)
lint.runs := .ci/stages/lint.sh
$(call stage,startup,test)
startup.shows := the start-up gates of the static and dynamic builds, and the gate refusing planted faults (tests/startup, pytest)
startup.runs := .ci/stages/startup.sh
$(call stage,chroot,install)
chroot.shows := the clean chroots of every suite (mmdebstrap), made once a week and reused, and the users the builds run as
chroot.runs := .ci/stages/chroot.sh
# The stages of each released architecture ($$$$: one $$ for $(call), one for $(eval)).
define released_stages
$(call stage,release-$1,chroot)
release-$1.shows := the signed release of $1, every build tested
release-$1.runs := $$(signer) packaging/release.sh --arch $1 --sign "$$$$signer"
$(call stage,check-$1,release-$1)
check-$1.shows := check-packages on the $1 release, signed by CI's key alone
check-$1.runs := $$(signer) packaging/check-packages.py --signer "$$$$signer" $(call release_dir,$1)
$(call stage,reproducible-$1,release-$1)
reproducible-$1.shows := reprotest of the $1 release under every variation
reproducible-$1.runs := packaging/reproducible.sh $(call release_dir,$1)
endef
$(foreach arch,$(released),$(eval $(call released_stages,$(arch))))
$(call stage,rebuild-deb,release-$(native))
rebuild-deb.shows := the $(native) .dsc built again by sbuild, as another user on another path: the same .debs
rebuild-deb.runs := .ci/stages/rebuild-deb.sh $(call release_dir,$(native))
$(call stage,debian-variants,release-$(native) release-$(other))
debian-variants.shows := sbuild with noopt, a builder's fortification level, and a plain cross build for $(other)
debian-variants.runs := .ci/stages/debian-variants.sh $(call release_dir,$(native)) $(call release_dir,$(other))
$(call stage,debian-newest,release-$(native))
debian-newest.shows := the $(native) .dsc built by sbuild in $(newest_suite): every test, lintian, autopkgtest
debian-newest.runs := .ci/stages/debian-newest.sh $(call release_dir,$(native))
$(call stage,autopkgtest,release-$(native))
autopkgtest.shows := a .deb whose greeter writes other bytes fails debian/tests
autopkgtest.runs := .ci/stages/autopkgtest.sh $(call release_dir,$(native))
$(call stage,next-version,chroot)
next-version.shows := a scratch clone bumped to the next version as CONTRIBUTING.md says: its release, its .dsc built under nocheck and linted in $(newest_suite), the files of its release
next-version.runs := $(signer) .ci/stages/next-version.sh "$$signer"
$(call stage,piuparts,release-$(native) next-version)
piuparts.shows := a $(oldest_suite) system with the release upgraded to $(newest_suite), then to the next version's .debs, purged
piuparts.runs := .ci/stages/piuparts.sh $(call release_dir,$(native)) $(next_release)
$(call stage,repository,install chroot)
repository.shows := packaging/tests (pytest): the publisher's refusals and the attacks on its tree; tiny releases served over HTTPS on 127.0.0.1 to apt in clean $(oldest_suite) and $(newest_suite) roots and to dnf, as README says; the keyring package; README's check by hand; the reading of sbuild's log, the comparison of two .debs, check-packages' usage, packaging/project.py's answers and refusals
repository.runs := /usr/bin/python3 -m pytest -q -rs packaging/tests
$(call stage,repository-releases,$(addprefix release-,$(released)) next-version)
repository-releases.shows := every release CI made, and the next version's, published together by packaging/repository.py
repository-releases.runs := $(signer) rm -rf build/ci-repository && packaging/repository.py --sign "$$signer" --url https://paytools.example.org/repository build/ci-repository/repository $(foreach arch,$(released),$(call release_dir,$(arch))) $(next_release)
$(call stage,release-guards,install)
release-guards.shows := a release from a dirty tree refused
release-guards.runs := .ci/stages/release-guards.sh
$(call stage,check-self-test,release-$(native))
check-self-test.shows := packaging/tests/test_check_packages.py (pytest): each check of check-packages refuses its own planted fault ($(native))
check-self-test.runs := $(signer) PAYTOOLS_RELEASE=$(call release_dir,$(native)) PAYTOOLS_SIGNER="$$signer" /usr/bin/python3 -m pytest -q -rs -m release packaging/tests/test_check_packages.py
# The probes that ci-self-test runs, one verdict each (ci-probe-broken's recipe dies with it).
$(call probe,ci-probe-failing,)
ci-probe-failing.shows := a probe: its command fails
ci-probe-failing.runs := echo "ci-probe-failing: its last line" && false
$(call probe,ci-probe-skipped,ci-probe-failing)
ci-probe-skipped.shows := a probe: its need fails
ci-probe-skipped.runs := true
$(call probe,ci-probe-taking,)
ci-probe-taking.shows := a probe: what it takes before its command fails
ci-probe-taking.runs := $(call take,word,false) echo "the command after it: $$word"
$(call probe,ci-probe-broken,)
ci-probe-broken.shows := a probe: its recipe is killed before it has a verdict
ci-probe-broken.runs := kill -KILL $$PPID
$(call probe,ci-probe-passing,)
ci-probe-passing.shows := a probe: its command passes, the shell's own $$ in it
ci-probe-passing.runs := test "$$(echo a b)" = "a b"

# The run: the stages given (checked), else every stage but the probes, and install, where this
# root has not had it (.ci/stages/install.sh marks it), when one of them needs it, itself or
# through its needs; in the table's order, as make starts them.
$(foreach name,$(given),$(if $(filter $(name),$(stages)),,$(error no stage $(name) (.ci/run --list))))
needed = $(foreach need,$($1.needs),$(need) $(call needed,$(need)))
chosen := $(or $(given),$(filter-out $(probes),$(stages)))
run := $(filter $(chosen) $(if $(wildcard /.ci-root-installed),,$(filter install,$(foreach name,$(chosen),$(call needed,$(name))))),$(stages))
# The stages of the run that the stage $1 waits for: each need in the run, and for a need that
# the run leaves out, those that one waits for.
waits = $(foreach need,$($1.needs),$(if $(filter $(need),$(run)),$(need),$(call waits,$(need))))

.PHONY: all list run $(stages)
all: $(run)
# A stage of the run: it says that it starts, on .ci/run's own output (3), which make does not
# hold back; its command runs, its output in build/ci-logs/NAME.log, which is printed when it
# ends between the stage's heading and verdict; the verdict and its time go to the verdicts
# folder for the summary, and the recipe fails with the command, so that make -k starts no stage
# that needs it. A stage that the run leaves out does nothing: its outputs are taken from what
# an earlier run left in build/.
define run_stage
echo "=== stage $@ started" >&3
unset MAKELEVEL
command='$(subst ','\'',$($@.runs))' log=build/ci-logs/$@.log start=$$SECONDS
if bash -c "$$command" </dev/null >"$$log" 2>&1 3>&-; then verdict=passed; else verdict=failed; fi
printf '\n=== stage %s: %s\n=== $$ %s\n' $@ '$(subst ','\'',$($@.shows))' "$$command"
cat "$$log"
[[ ! -s $$log || -z $$(tail -c 1 "$$log") ]] || echo
echo "=== stage $@: $$verdict"
echo "$$verdict $$((SECONDS - start))" >'$(verdicts)/$@'
[[ $$verdict == passed ]]
endef
$(stages):
	@$(if $(filter $@,$(run)),$(run_stage))

# .ci/run --list: every stage, its needs, what it shows and its command.
indent := $(subst x,,x    )
list:
	@:$(foreach name,$(stages),$(info $(name))$(info $(indent)needs: $(or $($(name).needs),-))$(info $(indent)shows: $($(name).shows))$(info $(indent)runs:  $($(name).runs)))
# For .ci/run's summary: each stage of the run and the stages of the run that it waits for.
run:
	@:$(foreach name,$(run),$(info $(name) $(call waits,$(name))))
