// The page's shared controls.
export { Button, Segmented, type ButtonKind, type SegmentOption } from "./button";
export { Dialog, type DialogProps } from "./dialog";
export { Field, Select, StatusDot, TextInput, type SelectOption } from "./field";
export { Icon, type IconName } from "./icons";
export { Notice } from "./notice";
export { Facts, Table, type Column } from "./table";
export { TimeText } from "./time_text";
export { isShown, onShownChange, useMinuteNow, useSecondNow, useWhileShown } from "./shown";
