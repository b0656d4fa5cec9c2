from typing import Any, Optional as Optional, Union

import numpy as np
import pandas as pd
from scipy.special import comb as comb
from sklearn.ensemble import VotingRegressor as VotingRegressor

_DEVICE_CONFIG: dict[str, dict[str, Any]]

def _smoothstep(x: Any, x_min: Any = 0, x_max: Any = 1, N: int = 1) -> Any: ...
def _predict_from_submodels(model: Any, X: Any) -> np.ndarray: ...
def _predict_single_curve(
    models: dict[Any, Any],
    device_inputs: pd.Series,
    device_type: str,
    curve_type: str,
    variant: dict[Any, Any],
    x_coords: np.ndarray,
    config: Optional[dict[Any, Any]] = None,
    **pred_kwargs: Any,
) -> np.ndarray: ...
def predict_curves_for_inputs(
    models: dict[Any, Any],
    device_inputs: pd.Series,
    device_type: str,
    curve_types: Optional[list[Any]] = None,
    config: Optional[dict[Any, Any]] = None,
) -> list[dict[str, Any]]: ...
# devices is a pandas DataFrame (the result is one) or a dask.dataframe.DataFrame (the
# result is then a dask DataFrame, which this stub does not spell); curve_types is one
# curve type or a list of them.
def predict_curves_for_devices(
    models: dict[Any, Any],
    devices: pd.DataFrame,
    device_type: str,
    curve_types: Union[None, str, list[Any]] = None,
    config: Optional[dict[Any, Any]] = None,
    *,
    batch_size: Optional[int] = None,
    progress: bool = False,
    engine: str = "models",
    n_jobs: int = 1,
) -> pd.DataFrame: ...
def device_inputs(device_type: str, config: Optional[dict[Any, Any]] = None) -> list[str]: ...
# devices is a pandas DataFrame; the result is one (see predict_curves_for_devices).
def curve_queries(
    devices: pd.DataFrame, device_type: str, curve_type: str, config: Optional[dict[Any, Any]] = None
) -> pd.DataFrame: ...
def device_curve_types(device_type: str, config: Optional[dict[Any, Any]] = None) -> list[str]: ...
# predict_curves_for_devices on one partition of a Dask DataFrame.
def _predict_devices_partition(
    devices: pd.DataFrame,
    models: Any,
    device_type: str,
    curve_types: Any,
    config: Any,
    batch_size: Any,
    devices_through: Any = None,
    *,
    engine: str = "models",
    n_jobs: int = 1,
) -> pd.DataFrame: ...
