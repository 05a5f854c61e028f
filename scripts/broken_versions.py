#!/usr/bin/env python3
# Breaks the daemon on purpose, one way at a time, and tells which unit tests notice. Every broken
# version below is a plausible slip that keeps the daemon running and most of its behaviour
# intact; each must make at least one test fail.
#
# It clones the repository's committed HEAD into a scratch directory (the working tree is never
# touched), builds the unit test programs there once, then for each version edits the clone,
# rebuilds and runs the programs. A version whose code is no longer found counts as not caught:
# the code moved on, and its row here needs updating with it.
#
#   scripts/broken_versions.py [--only TEXT] [SCRATCH_DIR]   (default: a new directory in $TMPDIR)
#
# --only TEXT tries only the versions whose description contains TEXT, or one of the texts
# that TEXT holds between bars ("a|b").
#
# Exit status 0 when every version was caught, 1 otherwise.
import os
import subprocess
import sys
import tempfile

PROGRAMS = ['cli_test', 'mmon_test', 'uart_test', 'modem_link_test', 'links_test', 'channel_test']
# A program that hangs on a broken version (a send that blocks) counts as failing after this.
PROGRAM_TIMEOUT_S = 180

# (what is broken, file, text as it stands, text that breaks it[, the programs expected to fail])
# A version that names its programs runs only those (end-to-end ones start the daemon, and take
# their time); the others run PROGRAMS.
VERSIONS = [
    ('the periodic state report always sends code 20', 'daemon/cli.cpp',
     'report_module_state(c, c->mstate & 0xff);',
     'report_module_state(c, FRAME_MSTATE_IDLE);'),
    ('the periodic state report is not re-armed after its first send', 'daemon/cli.cpp',
     '    report_module_state(c, c->mstate & 0xff);\n    start_timer(c->mstate_timer, -1);',
     '    report_module_state(c, c->mstate & 0xff);'),
    ('a port change does not restart the silence timer', 'daemon/server.cpp',
     '"cli%d change local port:%d", c->id, c->local_port);\n'
     '    start_timer(c->local_port_timer, -1);\n',
     '"cli%d change local port:%d", c->id, c->local_port);\n'),
    ('a successful repeat does not refill the failure countdown', 'daemon/server.cpp',
     '        ++c->sent;\n        c->fail_countdown = fail_countdown_after_success;',
     '        ++c->sent;\n        if (log.cause != LOG_CAUSE_SEND_REPEAT)\n'
     '            c->fail_countdown = fail_countdown_after_success;'),
    ('MSRB after REGSTART keeps the short re-registration interval', 'daemon/mmon.cpp',
     '    mmon_start_reregistration(m, reregistration_interval_ms);',
     '    mmon_start_reregistration(m, timer_interval(m->state_timer2));'),
    ('MLOGOUT after REGSTART keeps 480 000 ms', 'daemon/callback.cpp',
     'mmon_start_reregistration(c->mmon, reregistration_interval_ms);',
     'mmon_start_reregistration(c->mmon, c->mmon != nullptr ? timer_interval(c->mmon->state_timer2)\n'
     '                                                           : reregistration_interval_ms);'),
    ('the port is opened without discarding waiting input', 'daemon/uart.cpp',
     '    (void)::tcflush(u->fd, TCIFLUSH);', ''),
    ('the line settings drop control characters', 'daemon/uart.cpp',
     '    t.c_lflag = 0;', '    t.c_lflag = ISIG;'),
    ('a SIM reset clears the byte filter', 'daemon/cli.cpp',
     '    stop_timer(c->no_response_timer);\n    clean_all_msg(c);\n}',
     '    stop_timer(c->no_response_timer);\n    clean_all_msg(c);\n'
     '    if (c->uart != nullptr) c->uart->filter_state = 0;\n}'),
    ('sends to the modem-control process are not retried on EAGAIN', 'daemon/callback.cpp',
     'for (int attempt = 0; attempt <= extra_attempts_on_eagain; ++attempt) {\n        n = ::sendto',
     'for (int attempt = 0; attempt <= 0; ++attempt) {\n        n = ::sendto'),
    ('GEXP also postpones the monitor\'s poll', 'daemon/callback.cpp',
     '        report_module_called_time(c, p + std::strlen(call_time_word));',
     '        report_module_called_time(c, p + std::strlen(call_time_word));\n'
     '        mmon_postpone_poll(c->mmon);'),
    ('a send to the modem-control process blocks', 'daemon/callback.cpp',
     'static_cast<std::size_t>(len) + 1, MSG_DONTWAIT,',
     'static_cast<std::size_t>(len) + 1, 0,'),
    ('a hung lookup helper is never killed at the retry', 'daemon/server.cpp',
     '    if (resolver_busy() && resolver_age_ms()',
     '    if (false && resolver_busy() && resolver_age_ms()', ('subvert_test',)),
    ('the store client waits 500 ms for a reply', 'lib/syscfg.h',
     'constexpr int syscfg_reply_wait_ms = 250;', 'constexpr int syscfg_reply_wait_ms = 500;',
     ('syscfg_test',)),
    ('the log buffer\'s notice of dropped lines does not clear their count', 'lib/log.cpp',
     '    if (append_pending(notice.data() + written, length - written)) dropped_lines = 0;',
     '    (void)append_pending(notice.data() + written, length - written);', ('log_test',)),
    ('the log gate never opens again after a quiet interval', 'daemon/log_gate.cpp',
     '    if (g->held == 0) {\n'
     '        // A quiet interval: the next occurrence is written at once again.\n'
     '        stop_timer(g->flush);\n        return;\n    }',
     '    if (g->held == 0) return;', ('flood_test', 'cli_test')),
    ('the control query tells a missing channel as no answer', 'daemon/control.cpp',
     '    std::free(answer);\n    return control_exit_no_channel;\n}\n\n} // namespace',
     '    std::free(answer);\n    return control_exit_no_answer;\n}\n\n} // namespace',
     ('control_test',)),
    ('the status\'s heard field is one second ahead', 'daemon/status.cpp',
     '        st.heard_s = static_cast<int64_t>(since.tv_sec);',
     '        st.heard_s = static_cast<int64_t>(since.tv_sec) + 1;', ('cli_test',)),
    ('the duplicate window\'s own check holds the copy at 2000 ms', 'daemon/delivery.cpp',
     '    return age >= 0 && age < duplicate_window_us;',
     '    return age >= 0 && age <= duplicate_window_us;', ('cli_test',)),
]
# Every program that some version runs.
ALL_PROGRAMS = sorted(set(PROGRAMS).union(*[v[4] for v in VERSIONS if len(v) > 4]))


def run(*args, **kw):
    return subprocess.run(list(args), capture_output=True, text=True, **kw)


def build(tree):
    r = run('ninja', '-C', os.path.join(tree, 'build'), '-j', str(min(os.cpu_count() or 2, 6)),
            *['tests/' + p for p in ALL_PROGRAMS])
    return r.returncode == 0, r.stdout[-3000:]


def failing_tests(tree, programs):
    failed = []
    for prog in programs:
        try:
            r = run(os.path.join(tree, 'build', 'tests', prog), timeout=PROGRAM_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            failed.append(prog + ': hung')
            continue
        if r.returncode != 0:
            names = [line.split()[3] for line in r.stdout.splitlines()
                     if line.startswith('[  FAILED  ]') and line.rstrip().endswith('ms)')]
            failed.append(prog + ': ' + (', '.join(names) or 'exit %d' % r.returncode))
    return failed


def main():
    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    args = sys.argv[1:]
    only = None
    if args[:1] == ['--only'] and len(args) > 1:
        only = args[1]
        args = args[2:]
    tree = args[0] if args else tempfile.mkdtemp(prefix='kiv-broken-')
    subprocess.run(['rm', '-rf', tree], check=True)
    subprocess.run(['git', 'clone', '-q', repo, tree], check=True)
    subprocess.run(['cmake', '-S', tree, '-B', os.path.join(tree, 'build'), '-G', 'Ninja'],
                   check=True, stdout=subprocess.DEVNULL)
    ok, out = build(tree)
    if not ok:
        sys.exit('the unbroken tree does not build:\n' + out)
    missed = 0
    for what, path, old, new, *expected in VERSIONS:
        if only is not None and not any(part in what for part in only.split('|')):
            continue
        subprocess.run(['git', '-C', tree, 'checkout', '--', '.'], check=True)
        file = os.path.join(tree, path)
        with open(file) as f:
            text = f.read()
        if text.count(old) != 1:
            print('%s: its code is found %d times in %s' % (what, text.count(old), path))
            missed += 1
            continue
        with open(file, 'w') as f:
            f.write(text.replace(old, new))
        ok, out = build(tree)
        if not ok:
            print('%s: does not build\n%s' % (what, out))
            missed += 1
            continue
        failed = failing_tests(tree, expected[0] if expected else PROGRAMS)
        missed += 0 if failed else 1
        print('%s: %s' % (what, '; '.join(failed) if failed else 'NOT CAUGHT'), flush=True)
    subprocess.run(['git', '-C', tree, 'checkout', '--', '.'], check=True)
    return 1 if missed else 0


if __name__ == '__main__':
    sys.exit(main())
