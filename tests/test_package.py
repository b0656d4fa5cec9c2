"""The package tree as a program sees it after importing."""


def test_import_zemlon_creates_only_the_package(fresh_python):
    out = fresh_python(
        """
        import sys, zemlon
        print(sorted(k for k in sys.modules if k.startswith("zemlon")))
        print(hasattr(zemlon, "utils"), hasattr(zemlon, "curve"))
        """
    ).stdout.split("\n")
    assert out[0] == "['zemlon']"
    assert out[1] == "False False"
