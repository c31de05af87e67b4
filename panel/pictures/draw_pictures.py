#!/usr/bin/env python3
"""Draws the panel's seven pictures at their fixed pixel sizes and PNG kinds.

The PNG files beside this script are its output and are what the build embeds; run it again after
changing a drawing (needs python3-pil and fonts-dejavu-core):

    python3 panel/pictures/draw_pictures.py
"""

from pathlib import Path

from PIL import Image, ImageDraw, ImageFont

HERE = Path(__file__).resolve().parent
BOLD = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"

# Where the panel's widgets land on the background, in its own pixels. The mixer scales design y
# by (window height - menu bar) / (picture height + menu bar), so at every window size a widget
# designed at y shows at y * 290 / 314 of the picture: the slots are drawn there.
LANDS = 290 / 314


def landed(y):
    return round(y * LANDS)


METER_XS = (34, 77, 143, 186)
METER_TOP, METER_BOTTOM, METER_WIDTH = landed(76), landed(76 + 159), 9
FADER_CENTRES = (43 + 3 + 8, 43 + 19 + 8, 152 + 3 + 8, 152 + 19 + 8)
FADER_TOP, FADER_BOTTOM = landed(65 + 5 + 8), landed(65 + 5 + 172 - 8)
LABEL_XS, LABEL_TOP, LABEL_BOTTOM, LABEL_WIDTH = (34, 143), landed(250), landed(250 + 15), 55


def blend(a, b, t):
    return tuple(round(x + (y - x) * t) for x, y in zip(a, b))


def palette_image(rgb_or_rgba, colours):
    """An 8-bit palette picture whose palette holds exactly `colours` entries (alpha kept as tRNS)."""
    with_alpha = rgb_or_rgba.mode == "RGBA"
    method = Image.Quantize.FASTOCTREE if with_alpha else Image.Quantize.MEDIANCUT
    quantized = rgb_or_rgba.quantize(colors=colours, method=method, dither=Image.Dither.NONE)
    assert max(quantized.getdata()) < colours
    picture = Image.new("P", quantized.size)
    picture.putdata(list(quantized.getdata()))
    if with_alpha:
        rgba = quantized.getpalette(rawmode="RGBA")[: 4 * colours]
        rgba += [0] * (4 * colours - len(rgba))
        picture.putpalette([v for i, v in enumerate(rgba) if i % 4 != 3])
        picture.info["transparency"] = bytes(rgba[3::4])
    else:
        rgb = quantized.getpalette()[: 3 * colours]
        picture.putpalette(rgb + [0] * (3 * colours - len(rgb)))
    return picture


def save(picture, name, size, kind):
    assert picture.size == size, (name, picture.size)
    options = {"transparency": picture.info["transparency"]} if "transparency" in picture.info else {}
    picture.save(HERE / name, optimize=False, **options)
    check = Image.open(HERE / name)
    assert check.size == size and check.mode == kind, (name, check.size, check.mode)
    if kind == "P":
        assert len(check.getpalette()) // 3 == len(picture.getpalette()) // 3, name


def background():
    width, height = 228, 290
    image = Image.new("RGB", (width, height))
    draw = ImageDraw.Draw(image)
    top, bottom = (58, 62, 68), (26, 28, 32)
    for y in range(height):
        draw.line([(0, y), (width - 1, y)], fill=blend(top, bottom, y / (height - 1)))
    # Two plates, one per direction, with their names.
    title = ImageFont.truetype(BOLD, 13)
    for left, name in ((22, "IN"), (131, "OUT")):
        draw.rounded_rectangle([left, 26, left + 75, 250], radius=6, fill=(40, 43, 48), outline=(84, 88, 96))
        draw.text((left + 38, 42), name, font=title, fill=(214, 218, 224), anchor="mm")
    # Recessed meter slots and fader tracks.
    for x in METER_XS:
        draw.rectangle([x - 1, METER_TOP - 1, x + METER_WIDTH, METER_BOTTOM], fill=(12, 13, 15),
                       outline=(70, 74, 80))
    for x in FADER_CENTRES:
        draw.rectangle([x - 1, FADER_TOP, x + 1, FADER_BOTTOM], fill=(10, 10, 12))
        for i in range(11):
            y = FADER_TOP + round(i * (FADER_BOTTOM - FADER_TOP) / 10)
            draw.line([(x - 5, y), (x - 3, y)], fill=(120, 124, 130))
    for x in LABEL_XS:
        draw.rectangle([x, LABEL_TOP, x + LABEL_WIDTH - 1, LABEL_BOTTOM - 1], fill=(16, 18, 20),
                       outline=(84, 88, 96))
    save(palette_image(image, 32), "QMXmain_background.png", (width, height), "P")


def peak_bar():
    width, height = 9, 145
    image = Image.new("RGB", (width, height))
    draw = ImageDraw.Draw(image)
    green, yellow, red = (40, 210, 70), (235, 220, 40), (240, 50, 40)
    for y in range(height):
        level = 1 - y / (height - 1)  # 0 at the bottom, 1 at the top
        colour = blend(green, yellow, level / 0.7) if level < 0.7 else blend(yellow, red, (level - 0.7) / 0.3)
        if y % 4 == 3:  # a dark gap between segments
            colour = blend(colour, (0, 0, 0), 0.7)
        for x in range(width):
            shade = 1 - abs(x - (width - 1) / 2) / width * 0.6
            draw.point((x, y), fill=tuple(round(c * shade) for c in colour))
    save(palette_image(image, 128), "QMXpeak.png", (width, height), "P")


def knob(name, body, accent):
    width, height = 13, 17
    image = Image.new("RGBA", (width, height), (0, 0, 0, 0))
    draw = ImageDraw.Draw(image)
    draw.rounded_rectangle([0, 0, width - 1, height - 1], radius=3, fill=(20, 20, 22, 255))
    for y in range(1, height - 1):
        light = 1 - abs(y - height / 2) / height
        draw.line([(1, y), (width - 2, y)], fill=blend((40, 40, 44), body, light) + (255,))
    draw.line([(2, height // 2), (width - 3, height // 2)], fill=accent + (255,))
    save(palette_image(image, 64), name, (width, height), "P")


def mute_button(name, face, text_colour):
    width, height = 35, 19
    image = Image.new("RGBA", (width, height), (0, 0, 0, 0))
    draw = ImageDraw.Draw(image)
    draw.rounded_rectangle([0, 0, width - 1, height - 1], radius=4, fill=(18, 18, 20, 255))
    for y in range(1, height - 1):
        draw.line([(1, y), (width - 2, y)], fill=blend(face, (0, 0, 0), y / height * 0.45) + (255,))
    draw.text((width / 2, height / 2), "MUTE", font=ImageFont.truetype(BOLD, 8), fill=text_colour, anchor="mm")
    save(palette_image(image, 128), name, (width, height), "P")


def tray_icon():
    size = 75
    image = Image.new("RGBA", (size, size), (0, 0, 0, 0))
    draw = ImageDraw.Draw(image)
    draw.ellipse([2, 2, size - 3, size - 3], fill=(36, 40, 48, 255), outline=(120, 200, 255, 255), width=4)
    # Three level bars, as on the panel's face.
    for i, level in enumerate((0.55, 0.85, 0.4)):
        x = 21 + i * 13
        top = round(58 - 38 * level)
        draw.rectangle([x, top, x + 8, 58], fill=(60, 210, 90, 255))
    save(image, "talvor_ico.png", (size, size), "RGBA")


if __name__ == "__main__":
    background()
    peak_bar()
    knob("QMXknob_off.png", (200, 204, 210), (30, 30, 34))
    knob("QMXknob_on.png", (255, 196, 90), (120, 40, 0))
    mute_button("QMXmute_off.png", (150, 154, 160), (30, 30, 34))
    mute_button("QMXmute_on.png", (235, 60, 50), (255, 255, 255))
    tray_icon()
