def test_placeholder_removed_later(): pass
