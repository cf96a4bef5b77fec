// SPDX-License-Identifier: MIT
// The simulated board's file tree: laid out from the board template, with
// userdata and the flash partition files kept across restarts as flash keeps
// them.
#pragma once

#include <string>

// Copies the template (bin, oem, proc, sys, dev) into root, creating it when
// new. The flash partition files dev/mtdblock0..3 and userdata/ are kept when
// they exist; userdata/model and userdata/firmware are created. Returns false
// with *error set on failure; *was_new tells whether root was laid out anew.
bool board_layout(const std::string &template_dir, const std::string &root, bool *was_new, std::string *error);

// The model file already in root/userdata/model ("yolov5.rknn" or
// "mobilenet.rknn"), or "" when the board has none.
std::string board_model_present(const std::string &root);

// Installs the demo detector (the file `model` of models_dir: the trained
// "yolov5-shapes.onnx" or the simulated "yolov5.rknn") as
// root/userdata/model/yolov5.rknn, and its label list unless a labels.txt is
// there already (*kept_labels tells). Call it only on a board without a
// model: it never replaces a user's file.
bool board_install_demo(const std::string &models_dir, const std::string &model, const std::string &root,
                        bool *kept_labels, std::string *error);

// The board's secret, as printed on a real board's label: its default web
// password and reset code. A new root gets a random one, kept in
// root/board-secret (the factory's record, which stays across restarts) and
// copied to root/oem/usr/share/board/secret at every start, where visiond
// reads it. A root made before boards had secrets keeps having none
// (*secret ""). False with *error set when it cannot be made or copied.
bool board_secret_prepare(const std::string &root, bool was_new, std::string *secret, std::string *error);
