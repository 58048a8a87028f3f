import pytest
import torch

from velmora.model.masks import CausalMask, PadMask


@pytest.mark.parametrize(
    "padded, lengths",
    [
        (torch.zeros(3, 5, dtype=torch.long), torch.tensor([5, 2, 0])),
        (torch.zeros(3, 5, 4), torch.tensor([5.0, 2.0, 1.0])),
        (torch.zeros(3, 5, 4), torch.tensor([2.5, 5.0, 0.5])),
        (torch.zeros(3, 5), [1, 4, 5]),
    ],
)
def test_pad_mask_marks_positions_at_or_beyond_each_length(padded, lengths):
    mask = PadMask(padded, lengths)
    expected = torch.tensor(
        [[t >= float(length) for t in range(padded.size(1))] for length in torch.as_tensor(lengths).tolist()]
    )
    assert mask.dtype == torch.bool
    assert torch.equal(mask, expected)


def test_causal_mask_hides_later_keys():
    assert torch.equal(CausalMask(torch.zeros(2, 4, dtype=torch.long)), torch.ones(4, 4).triu(1).bool())
    assert CausalMask(torch.zeros(2, 1, 8)).tolist() == [[False]]
    assert CausalMask(torch.zeros(2, 0)).shape == (0, 0)


def test_masks_live_on_the_device_of_the_input():
    padded = torch.zeros(2, 3, 4, device="meta")
    assert PadMask(padded, torch.tensor([1, 3])).device.type == "meta"
    assert CausalMask(padded).device.type == "meta"


@pytest.mark.parametrize("build", [lambda x: PadMask(x, torch.tensor([1])), CausalMask])
def test_masks_need_a_time_dimension(build):
    with pytest.raises(ValueError, match="batch and a time dimension"):
        build(torch.zeros(3))
