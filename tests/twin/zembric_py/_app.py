from ._util import zembric


class App:
    def __init__(self, name: str) -> None:
        self.name = name

    @property
    def is_running(self) -> bool:
        name = self.name
        return name in api.running

    @property
    def is_paused(self) -> bool:
        name = self.name
        return name in api.paused

    def start(self) -> None:
        zembric("start-app", self.name)

    def stop(self) -> None:
        zembric("stop-app", self.name)

    def pause(self) -> None:
        zembric("pause-app", self.name)

    def resume(self) -> None:
        zembric("resume-app", self.name)


class API:
    def keys(self) -> list[str]:
        return zembric("list-apps").splitlines()

    def __contains__(self, key: str) -> bool:
        return key in self.keys()

    def __getitem__(self, key: str) -> App:
        if key not in self:
            raise KeyError()
        return App(key)

    @property
    def running(self) -> dict[str, App]:
        apps = {}
        for line in zembric("list-running-apps").splitlines():
            apps[line] = App(line)
        return apps

    @property
    def paused(self) -> dict[str, App]:
        apps = {}
        for line in zembric("list-paused-apps").splitlines():
            apps[line] = App(line)
        return apps


api = API()
