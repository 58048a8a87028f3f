"""Optimizer and learning-rate scheduler factories."""
from velmora.utils.optimizer_factory import optimizer_factory
from velmora.utils.schedule_factory import create_scheduler, create_warmup_scheduler, plot_lr_schedule

__all__ = ["optimizer_factory", "create_scheduler", "create_warmup_scheduler", "plot_lr_schedule"]
