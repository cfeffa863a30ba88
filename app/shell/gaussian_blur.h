#pragma once

#include <QImage>

// `image` blurred with a Gaussian of standard deviation `sigma` (in the image's pixels), as three
// successive box blurs per axis: the classic approximation that browsers use for large sigmas,
// within a few per cent of the true kernel and linear in the image size whatever the sigma.
// Edges repeat their outermost pixels. The result is ARGB32 premultiplied.
QImage gaussianBlurred(const QImage& image, double sigma);
