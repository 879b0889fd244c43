import subprocess


class ZembricException(Exception):
    pass


def zembric(*args: str) -> str:
    result = subprocess.run(["/opt/bin/zembric", *args], capture_output=True, text=True, check=False)
    if result.returncode:
        raise ZembricException(f"{result.stdout}\n{result.stderr}")
    return result.stdout
