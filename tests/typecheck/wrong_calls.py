"""Calls that break the types of the interface: mypy must flag exactly the lines marked with
`# error: <code>` (tests/test_typing.py). Never run."""

import zembric
from zembric import App, Launcher, apps, launchers

launchers.switch(42)  # error: arg-type
launchers.switch(App("clock"))  # error: arg-type
launchers.switch("home", start=True, force=True)  # error: call-arg
Launcher("home").enable(start="yes")  # error: arg-type
Launcher("home").logs(_onlogline=len)  # error: arg-type
Launcher(7)  # error: arg-type
App("clock").start("now")  # error: call-arg
App("clock").is_running = True  # error: misc
zembric.zembric("start-app", 3)  # error: arg-type
zembric.zembric(sub="list-apps")  # error: call-arg
count: int = apps.keys()  # error: assignment
handle: Launcher = apps["clock"]  # error: assignment
apps.get("clock")  # error: attr-defined
len(launchers)  # error: arg-type
apps.running.append(App("clock"))  # error: attr-defined
