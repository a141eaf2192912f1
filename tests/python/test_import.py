import zorbel


def test_version():
    assert zorbel.__version__ == "0.9.0"
