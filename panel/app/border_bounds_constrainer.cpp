/*
 * Applies the base constrainer's aspect ratio and size limits to the face only. It strips the
 * native frame and the menu-bar strip from the proposed window bounds, constrains that rectangle,
 * and adds both back. It then picks the corner depending on whether the window is being resized or
 * moved.
 */
#include "panel/app/border_bounds_constrainer.h"

#include <algorithm>

void BorderBoundsConstrainer::checkBounds(juce::Rectangle<int>& bounds, const juce::Rectangle<int>& previous,
                                          const juce::Rectangle<int>& limits, bool stretchingTop, bool stretchingLeft,
                                          bool stretchingBottom, bool stretchingRight) {
  const juce::Point<int> proposedCorner = bounds.getPosition();
  juce::Rectangle<int> face(bounds.getX() + frameBorder.getLeft(), bounds.getY() + frameBorder.getTop(),
                            bounds.getWidth() - frameBorder.getLeftAndRight(),
                            bounds.getHeight() - frameBorder.getTopAndBottom());
  // The strip is capped at the face height so a tiny proposal never leaves a negative height: with
  // a face 10 high and a menu bar of 24, only 10 is removed.
  const int strip = std::min(menuBarHeight, face.getHeight());
  face = {face.getX(), face.getY() + strip, face.getWidth(), face.getHeight() - strip};
  juce::ComponentBoundsConstrainer::checkBounds(face, previous, limits, stretchingTop, stretchingLeft, stretchingBottom,
                                                stretchingRight);
  // The corner is chosen below, so only the size matters here.
  bounds = {face.getX() - frameBorder.getLeft(), face.getY() - frameBorder.getTop(),
            face.getWidth() + frameBorder.getLeftAndRight(),
            face.getHeight() + menuBarHeight + frameBorder.getTopAndBottom()};
  // On a resize, the new size is centred on the previous bounds: previous 100,100 sized 200x300
  // with a new size of 240x360 gives corner 80,70. A plain move keeps the corner that was
  // proposed.
  if (stretchingTop || stretchingLeft || stretchingBottom || stretchingRight) {
    bounds.setPosition(previous.getX() + previous.getWidth() / 2 - bounds.getWidth() / 2,
                       previous.getY() + previous.getHeight() / 2 - bounds.getHeight() / 2);
  } else {
    bounds.setPosition(proposedCorner);
  }
}
